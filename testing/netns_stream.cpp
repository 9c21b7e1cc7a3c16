/*
 * Carries one patterned TCP stream between two namespaces within a single process: a server thread
 * enters the receiving host's namespace, listens and counts, while the calling thread enters the
 * sending host's and writes. An atomic flag holds the sender back until the port listens, and the
 * count is read only after the server thread has been joined.
 */
#include "testing/netns_stream.h"

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace qv::testing {

namespace {

namespace ip = boost::asio::ip;

// 251 * 4096 bytes: the pattern repeats whole in every chunk.
constexpr std::size_t kStreamChunk = 251 * 4096;

// Offsets run over the whole stream, not over one read, so a read may end anywhere in the pattern:
// with 300 bytes received, buf[0] must be 300 % 251 = 49.
std::uint64_t receive_stream(ip::tcp::acceptor& acceptor, bool check) {
  ip::tcp::socket sock = acceptor.accept();
  std::vector<std::uint8_t> buf(256 * 1024);
  std::uint64_t received = 0;
  boost::system::error_code ec;
  for (;;) {
    const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
    if (check) {
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != static_cast<std::uint8_t>((received + i) % 251)) return received + i;
      }
    }
    received += n;
    if (ec) return received;
  }
}

}  // namespace

std::uint64_t carry_netns_stream(const NetnsStream& s) {
  std::uint64_t received = 0;
  std::atomic<int> listening{0};  // 1 listening, -1 could not
  std::thread server([&] {
    NetnsThreadScope in_to(*s.to);
    boost::asio::io_context io;
    boost::system::error_code ec;
    ip::tcp::acceptor acceptor(io);
    const ip::tcp::endpoint at(ip::make_address(s.to_ip, ec), s.port);
    if (!ec) acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(1, ec);
    if (ec) {
      listening = -1;
      return;
    }
    // Set only after listen, so the sender's connect is queued even if accept has not been reached
    // yet.
    listening = 1;
    received = receive_stream(acceptor, s.check);
  });
  while (listening == 0) std::this_thread::yield();
  if (listening == 1) {
    NetnsThreadScope in_from(*s.from);
    boost::asio::io_context io;
    ip::tcp::socket sock(io);
    boost::system::error_code ec;
    // This make_address overload throws on bad text, but the server has parsed the same text
    // before it set 1.
    sock.connect(ip::tcp::endpoint(ip::make_address(s.to_ip), s.port), ec);
    if (ec) {
      // Unblocks the server's accept with a connection of its own namespace.
      NetnsThreadScope in_to(*s.to);
      ip::tcp::socket wake(io);
      wake.connect(ip::tcp::endpoint(ip::make_address(s.to_ip), s.port), ec);
    } else {
      std::vector<std::uint8_t> chunk(kStreamChunk);
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i % 251);
      for (std::uint64_t left = s.bytes; left > 0 && !ec;) {
        // Only the last write can be short, so each one starts at pattern value 0: 2,000,000 bytes
        // go as 1,028,096 and then 971,904.
        const std::size_t n = left < chunk.size() ? static_cast<std::size_t>(left) : chunk.size();
        boost::asio::write(sock, boost::asio::buffer(chunk.data(), n), ec);
        left -= n;
      }
      // The end of the stream is what lets the receiver's loop return, and the join below waits
      // for that.
      sock.shutdown(ip::tcp::socket::shutdown_send, ec);
    }
  }
  server.join();
  return received;
}

}  // namespace qv::testing
