// TLS over a connected TCP socket, for the data plane's two ends.
//
// Asio's TLS stream moves one record (16 KiB) per system call and per trip
// through the scheduler, and on a virtual machine the calls and the wake-ups
// between threads cost more than the cipher. This stream keeps the library's
// records in buffers of a few hundred KiB on both sides: one receive takes
// whatever the kernel holds, one read hands over every byte already
// decrypted, and one write puts many records on the wire in one send.
//
// The rules are those of Asio's stream: one read and one write may be in
// flight at once, both on one executor (never on two threads at the same
// time). A read or write cancelled through its cancellation slot, or by the
// socket being cancelled or closed, fails with operation_aborted; after a
// failed send every later write fails with that send's error (part of a
// record may be on the wire).
//
// Errors are Asio's: eof when the peer ended with a close notification,
// ssl::error::stream_truncated when TCP ended without one, the TLS library's
// own codes in Asio's ssl category otherwise.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

namespace qv::lan {

class LanTlsStream {
 public:
  enum class Role : std::uint8_t { Client, Server };
  using ErrorCode = boost::system::error_code;

  // The socket outlives the stream. Throws std::bad_alloc when the library
  // cannot make its connection object.
  LanTlsStream(boost::asio::ip::tcp::socket& sock, SSL_CTX* ctx);
  ~LanTlsStream();
  LanTlsStream(const LanTlsStream&) = delete;
  LanTlsStream& operator=(const LanTlsStream&) = delete;

  SSL* native_handle() const { return ssl_; }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

  boost::asio::awaitable<ErrorCode> handshake(Role role);
  // At least one byte into `into` (not empty): every byte already decrypted,
  // or what the next receive brings.
  boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> read_some(std::span<std::uint8_t> into);
  // Up to kWriteSlice bytes of `from` (not empty), sealed and on the wire
  // before it returns; the number taken.
  boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> write_some(std::span<const std::uint8_t> from);
  // The same, except that the first write after a read (a request's head),
  // while under kHoldLimit bytes, waits in the stream for the next write or
  // flush(): a head and its small body go out in one send.
  boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> write_some_held(std::span<const std::uint8_t> from);
  // Sends what the library has written and write_some_held kept back; one
  // send at a time, the other half waits for it.
  boost::asio::awaitable<ErrorCode> flush();
  // All of `from`, in slices.
  boost::asio::awaitable<ErrorCode> write_all(std::span<const std::uint8_t> from);
  // Sends the close notification and waits for the peer's.
  boost::asio::awaitable<ErrorCode> shutdown();

  // What one write_some takes at most; both buffers hold it with its records'
  // overhead, so a slice goes out in one send.
  static constexpr std::size_t kWriteSlice = 256 * 1024;
  static constexpr std::size_t kHoldLimit = 16 * 1024;

 private:
  boost::asio::awaitable<std::pair<ErrorCode, std::size_t>> seal(std::span<const std::uint8_t> from);
  boost::asio::awaitable<ErrorCode> flush_unless_sending();
  // What the library needs next from the peer: its end, or one receive.
  boost::asio::awaitable<ErrorCode> more_input();
  boost::asio::awaitable<ErrorCode> fill_in();
  ErrorCode failure_of(int ret);
  ErrorCode end_of_input() const;

  boost::asio::ip::tcp::socket& sock_;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;  // the network side of the pair; the library holds the other
  // Only one send at a time may drain the pair, the other half waits here.
  bool flushing_ = false;
  boost::asio::steady_timer flush_done_;
  ErrorCode send_failed_;     // the first failed send
  bool input_ended_ = false;  // the peer ended TCP
  bool wrote_since_read_ = false;
  ErrorCode read_failure_;    // found after bytes were handed over; the next read's
};

}  // namespace qv::lan
