#include "discovery/Probe.h"

#include <arpa/inet.h>

#include <boost/asio/ip/udp.hpp>

#include "discovery/WireProtocol.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;

int SendProbe(asio::io_context& ioContext, boost::system::error_code& error, unsigned interfaceAddress) {
  udp::socket socket(ioContext);
  socket.open(udp::v4(), error);
  if (error) return -1;
  socket.set_option(asio::socket_base::broadcast(true), error);
  if (!error) socket.set_option(udp::socket::reuse_address(true), error);
  if (!error) socket.bind(udp::endpoint(asio::ip::address_v4(ntohl(interfaceAddress)), 0), error);
  if (error) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return -1;
  }
  // No multicast TTL, loop-back or interface option: bound to the interface
  // address, the system sends the group datagram out of that interface.
  const udp::endpoint group(asio::ip::make_address_v4(kProbeGroup), kProbePort);
  boost::system::error_code sendError;
  socket.send_to(asio::buffer(kProbeText, kProbeBytes), group, 0, sendError);
  boost::system::error_code ignored;
  if (sendError) socket.cancel(ignored);
  socket.close(ignored);
  return 0;
}
