/*
 * Drives one TLS connection by hand from the test's own thread. Opening connects and handshakes,
 * requests go out through blocking writes, and both ways of reading pull bytes through a single
 * timed read. Bytes that arrive beyond the end of a reply stay in a buffer on the connection, and
 * the next reply is cut from there first. Two free functions build what a test sends over it: the
 * JSON prepare body and a run of sealed block frames.
 */
#include "testing/lan_test_client.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::testing {

namespace asio = boost::asio;

// The members' order matters: s is destroyed before the ctx and io it was built on. pending holds
// bytes already read from the stream that no reply has taken yet.
struct TlsTestConn::Impl {
  asio::io_context io;
  asio::ssl::context ctx{asio::ssl::context::tls_client};
  std::optional<asio::ssl::stream<asio::ip::tcp::socket>> s;
  std::string pending;
  std::chrono::milliseconds timeout{};

  // One read, over within the timeout (timed_out when nothing came): a
  // blocking read would wait for ever once the socket's own receive timeout
  // fired, as Asio then polls without one.
  std::size_t read_some(asio::mutable_buffer into, boost::system::error_code& ec) {
    bool done = false;
    std::size_t got = 0;
    s->async_read_some(into, [&](const boost::system::error_code& e, std::size_t n) {
      ec = e;
      got = n;
      done = true;
    });
    // An earlier run that ran out of work leaves the io_context stopped, and run_for would then
    // return at once without waiting.
    io.restart();
    io.run_for(timeout);
    if (!done) {
      boost::system::error_code ignored;
      // The handler writes to this call's locals and the read to the caller's buffer, so the
      // cancelled read must complete before returning. run() waits for its handler, and the abort
      // error it stores is then replaced by timed_out.
      s->next_layer().cancel(ignored);
      io.restart();
      io.run();
      ec = asio::error::timed_out;
    }
    return got;
  }
};

TlsTestConn::TlsTestConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsTestConn::~TlsTestConn() = default;

std::unique_ptr<TlsTestConn> TlsTestConn::open(const std::string& ip, std::uint16_t port,
                                               std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<Impl>();
  impl->timeout = timeout;
  impl->ctx.set_verify_mode(asio::ssl::verify_none);
  impl->s.emplace(impl->io, impl->ctx);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(ip, ec);
  if (ec) return nullptr;
  impl->s->next_layer().connect({addr, port}, ec);
  if (ec) return nullptr;
  // A request goes out as head then body: without this the body waits for the
  // server's delayed acknowledgement.
  impl->s->next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  timeval tv{};
  // The timeout splits into whole seconds and a remainder in microseconds: 2500 ms gives 2 s and
  // 500000 us.
  tv.tv_sec = static_cast<long>(timeout.count() / 1000);
  tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  ::setsockopt(impl->s->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(impl->s->next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  impl->s->handshake(asio::ssl::stream_base::client, ec);
  if (ec) return nullptr;
  return std::unique_ptr<TlsTestConn>(new TlsTestConn(std::move(impl)));
}

bool TlsTestConn::write(std::string_view bytes) {
  boost::system::error_code ec;
  // asio::write keeps going until the whole buffer is written or an error comes, so a partial
  // write counts as failure. Success does not mean that the server has read the bytes.
  asio::write(*impl_->s, asio::buffer(bytes.data(), bytes.size()), ec);
  return !ec;
}

bool TlsTestConn::send_request(std::string_view method, std::string_view target, std::string_view body,
                               std::string_view extra) {
  // Each line in extra must bring its own CR LF, because the CR LF after it is the blank line that
  // ends the head.
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: data\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n";
  req += body;
  return write(req);
}

std::optional<HttpReply> TlsTestConn::read_reply() {
  auto& p = impl_->pending;
  char buf[4096];
  auto fill = [&]() {
    boost::system::error_code ec;
    auto n = impl_->read_some(asio::buffer(buf), ec);
    if (ec || n == 0) return false;
    p.append(buf, n);
    return true;
  };
  std::size_t end;
  // The search covers all of pending each time, so an end of head split across two reads is still
  // found.
  while ((end = p.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply r;
  r.head = p.substr(0, end + 4);
  // In "HTTP/1.1 200 OK" the three status digits start at index 9.
  r.status = std::stoi(r.head.substr(9, 3));
  std::size_t len = 0;
  // The header name is matched in exactly this spelling, 16 characters with the space. Without it
  // the length stays 0 and the body is empty.
  if (auto at = r.head.find("Content-Length: "); at != std::string::npos) len = std::stoul(r.head.substr(at + 16));
  p.erase(0, end + 4);
  while (p.size() < len) {
    if (!fill()) return std::nullopt;
  }
  r.body = p.substr(0, len);
  // Only this reply's body is removed; what follows it belongs to the next reply.
  p.erase(0, len);
  return r;
}

bool TlsTestConn::closed_without_bytes() {
  // Bytes left over from an earlier read were sent by the server too, so they rule out a silent
  // close.
  if (!impl_->pending.empty()) return false;
  char buf[64];
  boost::system::error_code ec;
  auto n = impl_->read_some(asio::buffer(buf), ec);
  if (n > 0) return false;
  // A timed-out read is not a close.
  return ec && ec != asio::error::would_block && ec != asio::error::try_again && ec != asio::error::timed_out;
}

std::string prepare_body_json(const std::string& session_hex, const crypto::ByteArray<32>& eph,
                              const std::vector<transfer::FileMeta>& files) {
  nlohmann::json arr = nlohmann::json::array();
  // Each description is parsed back from its text so that the array holds JSON objects, not quoted
  // strings.
  for (const auto& f : files) arr.push_back(nlohmann::json::parse(transfer::file_desc_to_json_text(transfer::file_meta_to_desc(f))));
  nlohmann::json j = {{"session_id", session_hex}, {"session_pub_key", crypto::base64url_encode(eph)}, {"files", arr}};
  return j.dump();
}

crypto::Bytes seal_frames(const crypto::ByteArray<32>& transfer_key, const crypto::ByteArray<16>& session,
                          const transfer::FileMeta& meta, std::string_view content, std::size_t from, std::size_t to) {
  crypto::Bytes out;
  const std::size_t b = transfer::effective_block_size(meta.block_size);
  const std::size_t n = meta.block_hashes.size();
  for (std::size_t i = from; i < to; ++i) {
    // The offset is clamped because substr throws past the end. With blocks of 4 and 10 bytes of
    // content, block 2 takes the last 2 bytes and block 3 is empty.
    auto plain = content.substr(std::min(content.size(), i * b), b);
    // The last-block flag follows the file's own block count, not `to`: frames [0, 2) of a
    // three-block file carry no last flag.
    auto f = transfer::seal_block_frame(transfer_key, session, meta.file_id, i, i + 1 == n, crypto::as_bytes(plain));
    out.insert(out.end(), f->begin(), f->end());
  }
  return out;
}

}  // namespace qv::testing
