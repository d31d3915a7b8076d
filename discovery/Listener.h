#pragma once
// One interface's listener of a search: receives answer datagrams on port 12346 for
// four seconds and hands each accepted answer to the host's callback. Runs entirely
// inside the search's I/O loop on the discovery thread.
#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "discovery/DeviceFoundFunc.h"
#include "discovery/WireProtocol.h"

class server {
 public:
  // Sets the listener up and arms it; on any set-up failure it stays idle (no
  // receive, no timer) and the search goes on without it.
  server(boost::asio::io_context& ioContext, unsigned interfaceAddress, DeviceFoundFunc callback,
         void* userData);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  bool armed() const { return m_armed; }

 private:
  // Linux delivers group datagrams only to sockets bound to the group (or to any
  // address) and unicast only to the bound address, so a listener keeps two
  // sockets: one bound to the answer group that accepts only datagrams arriving
  // on this interface (membership joined on it, IP_MULTICAST_ALL off), and one
  // bound to the interface address for answers sent straight to it.
  struct Receiver {
    std::shared_ptr<boost::asio::ip::udp::socket> socket;
    boost::asio::ip::udp::endpoint senderEndpoint;  // source of the last datagram
    // One byte more than an answer may have: a datagram that fills it was longer
    // than allowed (Linux cuts it silently) and is ignored.
    std::array<char, kMaxAnswerBytes + 1> data;
  };

  bool SetUpGroupSocket(const boost::asio::ip::address_v4& listenAddress);
  bool SetUpDirectSocket(const boost::asio::ip::address_v4& listenAddress);
  void StartReceive(Receiver& receiver);
  void HandleReceiveFrom(Receiver& receiver, const boost::system::error_code& error, std::size_t bytes);
  void CheckDeadline();
  void CloseSockets();

  boost::asio::io_context& m_ioContext;
  Receiver m_group;
  Receiver m_direct;
  boost::asio::steady_timer m_deadline;
  uint32_t m_interfaceAddress;  // as the host passed it (network byte order)
  DeviceFoundFunc m_callback;
  void* m_userData;
  bool m_armed = false;
};
