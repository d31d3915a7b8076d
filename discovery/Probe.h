#pragma once
// The probe that makes cameras answer: one datagram from an interface address.
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

// Sends the 16-byte probe once from (interfaceAddress, any port) to the probe
// group. interfaceAddress is in network byte order, as the host gives it. Returns
// 0 after the send, whether or not the send itself worked; -1 with the error in
// `error` when the socket could not be opened, set up or bound (nothing sent).
int SendProbe(boost::asio::io_context& ioContext, boost::system::error_code& error, unsigned interfaceAddress);
