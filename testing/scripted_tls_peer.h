// A TLS server on 127.0.0.1 that plays one script per accepted connection, so
// a test decides byte by byte what a LAN data client reads (and can reset or
// go silent). Its certificate is a fresh self-signed one; `fingerprint` is the
// lowercase hex SHA-256 of its DER, the pin a client must hold.
//
// Runs on the test's io_context; use from that context's thread.
#pragma once

#include <cstdint>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/state/self_signed_tls.h"

namespace qv::testing {

// Drives `ctx` until `a` has finished (a 10 s guard against a hung test) and
// returns its value; nullopt when it did not finish. Unlike run_awaitable it
// does not wait for the peer's accept loop, which never runs out of work.
template <class T>
std::optional<T> run_while_serving(boost::asio::io_context& ctx, boost::asio::awaitable<T> a) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(ctx, std::move(a), [out](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out->emplace(std::move(v));
  });
  ctx.restart();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!out->has_value() && std::chrono::steady_clock::now() < guard) {
    ctx.run_one_for(std::chrono::milliseconds(10));
    if (ctx.stopped()) ctx.restart();
  }
  return std::move(*out);
}

class ScriptedTlsPeer {
 public:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  using Script = std::function<boost::asio::awaitable<void>(Tls&, int index)>;

  ScriptedTlsPeer(boost::asio::io_context& ctx, Script script)
      : identity_(identity::generate_self_signed_cert()),
        tls_ctx_(boost::asio::ssl::context::tls_server),
        acceptor_(ctx, boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)),
        script_(std::move(script)) {
    tls_ctx_.use_certificate(boost::asio::buffer(identity_.cert_der), boost::asio::ssl::context::asn1);
    tls_ctx_.use_private_key(boost::asio::buffer(identity_.key_der.view().data(), identity_.key_der.size()),
                             boost::asio::ssl::context::asn1);
    fingerprint_ = crypto::hex_lower(crypto::sha256_digest(identity_.cert_der));
    boost::asio::co_spawn(ctx, accept_loop(), boost::asio::detached);
  }

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port()); }
  const std::string& fingerprint() const { return fingerprint_; }
  int accepted() const { return accepted_; }
  // Plain TCP connections, handshaken or not.
  void stop() {
    boost::system::error_code ec;
    acceptor_.close(ec);
  }

  // Reads one request head (through its blank line) and returns it; the bytes
  // read after it are kept in `rest`.
  static boost::asio::awaitable<std::string> read_head(Tls& tls, std::string& rest) {
    auto [ec, n] = co_await boost::asio::async_read_until(tls, boost::asio::dynamic_buffer(rest), "\r\n\r\n",
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::string{};
    std::string head = rest.substr(0, n);
    rest.erase(0, n);
    co_return head;
  }

 private:
  boost::asio::awaitable<void> accept_loop() {
    for (int index = 0;; ++index) {
      auto [ec, sock] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      ++accepted_;
      boost::asio::co_spawn(acceptor_.get_executor(), serve(Tls(std::move(sock), tls_ctx_), index),
                            boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> serve(Tls tls, int index) {
    auto [ec] = co_await tls.async_handshake(boost::asio::ssl::stream_base::server,
                                             boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    co_await script_(tls, index);
  }

  identity::TlsIdentity identity_;
  boost::asio::ssl::context tls_ctx_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Script script_;
  std::string fingerprint_;
  int accepted_ = 0;
};

}  // namespace qv::testing
