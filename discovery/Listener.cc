#include "discovery/Listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string_view>

#include <boost/asio/ip/multicast.hpp>

#include "discovery/AnswerParser.h"

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

namespace {

// Room for a burst of answers while the loop is busy with the host's callback.
// Each datagram is charged its whole kernel buffer: about 830 bytes for a small
// answer on loopback and up to a few KiB from a network card, so the usual
// 208 KiB default holds only some 250 answers. This holds a thousand and more.
constexpr int kReceiveBufferBytes = 4 << 20;

// Best effort: the privileged form passes the system's cap; without the
// capability the plain form gives what the cap allows.
void EnlargeReceiveBuffer(udp::socket& socket) {
  const int bytes = kReceiveBufferBytes;
  if (setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

}  // namespace

server::server(asio::io_context& ioContext, unsigned interfaceAddress, DeviceFoundFunc callback, void* userData)
    : m_ioContext(ioContext),
      m_deadline(ioContext),
      m_interfaceAddress(interfaceAddress),
      m_callback(callback),
      m_userData(userData) {
  // Nothing may leave the constructor once a receive is pending: its handler
  // refers to this object.
  try {
    const asio::ip::address_v4 listenAddress(ntohl(interfaceAddress));
    if (!SetUpGroupSocket(listenAddress) || !SetUpDirectSocket(listenAddress)) {
      CloseSockets();
      return;
    }
    m_deadline.expires_after(std::chrono::seconds(kListenSeconds));
    StartReceive(m_group);
    StartReceive(m_direct);
    m_armed = true;
    CheckDeadline();
  } catch (...) {
    CloseSockets();
    error_code ignored;
    m_deadline.cancel(ignored);
    m_armed = false;
  }
}

server::~server() { CloseSockets(); }

bool server::SetUpGroupSocket(const asio::ip::address_v4& listenAddress) {
  const auto group = asio::ip::make_address_v4(kAnswerGroup);
  auto socket = std::make_shared<udp::socket>(m_ioContext);
  m_group.socket = socket;
  error_code ec;
  socket->open(udp::v4(), ec);
  if (ec) return false;
  socket->set_option(udp::socket::reuse_address(true), ec);
  if (ec) return false;
  socket->bind(udp::endpoint(group, kAnswerPort), ec);
  if (ec) return false;
  // Only groups this socket joined, on the interfaces it joined them on.
  const int all = 0;
  if (setsockopt(socket->native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof all) != 0) return false;
  socket->set_option(asio::ip::multicast::outbound_interface(listenAddress), ec);
  if (ec) return false;
  socket->set_option(asio::ip::multicast::join_group(group, listenAddress), ec);
  if (ec) return false;
  EnlargeReceiveBuffer(*socket);
  return true;
}

bool server::SetUpDirectSocket(const asio::ip::address_v4& listenAddress) {
  auto socket = std::make_shared<udp::socket>(m_ioContext);
  m_direct.socket = socket;
  error_code ec;
  socket->open(udp::v4(), ec);
  if (ec) return false;
  socket->set_option(udp::socket::reuse_address(true), ec);
  if (ec) return false;
  socket->bind(udp::endpoint(listenAddress, kAnswerPort), ec);
  if (ec) return false;
  EnlargeReceiveBuffer(*socket);
  return true;
}

void server::StartReceive(Receiver& receiver) {
  receiver.socket->async_receive_from(
      asio::buffer(receiver.data), receiver.senderEndpoint,
      [this, &receiver](const error_code& error, std::size_t bytes) { HandleReceiveFrom(receiver, error, bytes); });
}

void server::HandleReceiveFrom(Receiver& receiver, const error_code& error, std::size_t bytes) {
  // Errors, empty datagrams and over-long ones are ignored; the receive is armed
  // again either way, unless the deadline has closed the socket.
  if (!error && bytes > 0 && bytes <= kMaxAnswerBytes) {
    try {
      DeviceDesc desc;
      const uint32_t source = receiver.senderEndpoint.address().to_v4().to_uint();
      if (ParseAnswer(std::string_view(receiver.data.data(), bytes), source, desc) && m_callback != nullptr)
        m_callback(&desc, 1, m_userData, m_interfaceAddress);
    } catch (...) {
      // A bad answer or a throwing callback costs that answer only.
    }
  }
  if (receiver.socket && receiver.socket->is_open()) StartReceive(receiver);
}

void server::CheckDeadline() {
  if (m_deadline.expiry() > asio::steady_timer::clock_type::now()) {
    m_deadline.async_wait([this](const error_code&) { CheckDeadline(); });
    return;
  }
  // The first listener to run out ends the whole search.
  CloseSockets();
  error_code ignored;
  m_deadline.cancel(ignored);
  m_ioContext.stop();
}

void server::CloseSockets() {
  for (Receiver* r : {&m_group, &m_direct}) {
    if (r->socket) {
      error_code ignored;
      r->socket->close(ignored);
    }
  }
}
