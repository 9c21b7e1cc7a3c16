/*
 * Runs a WebSocket server on a loopback port and hands each connection that completes the upgrade
 * to a test's script, on a thread of its own. The acceptor thread records the socket's descriptor
 * and starts that thread; the script then drives the connection with blocking calls. The acceptor,
 * the connection threads and the waiting test share one State, whose condition variable announces
 * new connections and ended scripts. Destruction shuts the sockets down to wake blocked calls,
 * then joins the threads.
 */
#include "testing/scripted_signal_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/wires/server_signal/signal_client.h"

namespace qv::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// mu guards fds, threads and scripts_done; stopping is atomic because the polling loop reads it
// without the lock. io is never run: it only backs sockets used with blocking calls.
struct ScriptedSignalServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<int> fds;  // every accepted connection's descriptor
  std::vector<std::thread> threads;
  int scripts_done = 0;
};

struct ScriptedSignalConn::Impl {
  explicit Impl(tcp::socket s) : ws(std::move(s)) {}
  websocket::stream<tcp::socket> ws;
  std::string host;
  std::atomic<int> pings{0};
  std::atomic<int> pongs{0};
  ScriptedSignalServer::State* server = nullptr;
};

std::string ScriptedSignalConn::host_header() const { return impl_->host; }

std::optional<std::string> ScriptedSignalConn::read_text() {
  beast::flat_buffer buf;
  beast::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return std::nullopt;
  return beast::buffers_to_string(buf.data());
}

std::optional<nlohmann::json> ScriptedSignalConn::read_frame() {
  auto text = read_text();
  if (!text) return std::nullopt;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

bool ScriptedSignalConn::write_text(std::string_view text) {
  beast::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text.data(), text.size()), ec);
  return !ec;
}

bool ScriptedSignalConn::ping() {
  beast::error_code ec;
  impl_->ws.ping({}, ec);
  return !ec;
}

void ScriptedSignalConn::close() {
  beast::error_code ec;
  impl_->ws.close(websocket::close_code::normal, ec);
}

// Beast calls the control callback from inside its reads, so the counts stand still while the
// script neither reads nor closes.
int ScriptedSignalConn::pings_seen() const { return impl_->pings.load(); }
int ScriptedSignalConn::pongs_seen() const { return impl_->pongs.load(); }

namespace scripted_signal {

// Polls the descriptor in short steps until `events` or the server stops.
short wait_fd(ScriptedSignalServer::State& s, int fd, short events) {
  // Steps of 20 ms bound how long a stop goes unnoticed; 0 means the server stopped. Poll reports
  // hang-ups and errors too, so the result may lack the events asked for.
  while (!s.stopping.load()) {
    pollfd p{fd, static_cast<short>(events | POLLRDHUP), 0};
    const int n = ::poll(&p, 1, 20);
    if (n > 0) return p.revents;
  }
  return 0;
}

}  // namespace scripted_signal

bool ScriptedSignalConn::wait_ping_unanswered() {
  const int fd = impl_->ws.next_layer().native_handle();
  const short ev = scripted_signal::wait_fd(*impl_->server, fd, POLLIN);
  if (!(ev & POLLIN)) return false;
  unsigned char first = 0;
  // Peeking past Beast leaves the frame in the socket, so no pong goes out; a later read would
  // still find the ping and answer it.
  if (::recv(fd, &first, 1, MSG_PEEK) != 1) return false;
  return first == 0x89;  // FIN and the Ping opcode
}

// With no events asked for, incoming data does not end the hold; the peer closing its side, an
// error or the server stopping does.
void ScriptedSignalConn::hold() {
  const int fd = impl_->ws.next_layer().native_handle();
  (void)scripted_signal::wait_fd(*impl_->server, fd, 0);
}

bool ScriptedSignalConn::register_client(std::string_view authority, std::size_t nonce_bytes) {
  auto reg = read_frame();
  if (!reg || reg->value("t", "") != "register") return false;
  const auto key = crypto::base64_decode(reg->value("payload", ""));
  crypto::Bytes nonce(nonce_bytes);
  crypto::random_bytes(nonce);
  nlohmann::json challenge = {{"v", 1}, {"t", "challenge"}, {"nonce", crypto::base64_encode(nonce)}};
  if (!write_text(challenge.dump())) return false;
  auto proof = read_frame();
  if (!proof || proof->value("t", "") != "register_proof") return false;
  const auto sig = crypto::base64_decode(proof->value("sig", ""));
  // Lengths are checked before the copies into the fixed arrays below, and device_id must be the
  // lowercase hex SHA-256 of the key itself.
  bool ok = key && key->size() == 32 && sig && sig->size() == 64 &&
            crypto::hex_lower(crypto::sha256_digest(*key)) == reg->value("device_id", "");
  if (ok) {
    crypto::Ed25519PublicKey pub{};
    std::copy(key->begin(), key->end(), pub.begin());
    crypto::Ed25519Signature s{};
    std::copy(sig->begin(), sig->end(), s.begin());
    // The signed message is rebuilt from this authority and this call's nonce, so a proof must
    // match both.
    ok = crypto::ed25519_verify_strict(pub, wires::ws_register_message(authority, nonce), s);
  }
  if (!ok) {
    write_text(R"({"v":1,"t":"error","code":"bad_proof","msg":"proof does not verify"})");
    return false;
  }
  return write_text(R"({"v":1,"t":"registered"})");
}

ScriptedSignalServer::ScriptedSignalServer(Script script) : state_(std::make_shared<State>()) {
  auto& s = *state_;
  s.acceptor.open(tcp::v4());
  s.acceptor.set_option(tcp::acceptor::reuse_address(true));
  // Port 0 lets the system choose, and port_ reads the choice back. Listening starts before the
  // thread does, so a client may connect as soon as the constructor returns.
  s.acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  s.acceptor.listen();
  port_ = s.acceptor.local_endpoint().port();
  acceptor_ = std::thread([this, script = std::move(script)] {
    auto& st = *state_;
    for (;;) {
      beast::error_code ec;
      tcp::socket sock(st.io);
      st.acceptor.accept(sock, ec);
      if (ec || st.stopping.load()) return;
      // Raised before the lock, announced under it: a waiter in wait_connections either sees the
      // new count or is already waiting when the notice comes.
      ++connections_;
      std::lock_guard lock(st.mu);
      st.fds.push_back(sock.native_handle());
      st.cv.notify_all();
      st.threads.emplace_back([&st, script, sock = std::move(sock)]() mutable {
        auto impl = std::make_shared<ScriptedSignalConn::Impl>(std::move(sock));
        impl->server = &st;
        // A raw pointer, because the stream inside impl owns this callback and a shared one would
        // keep impl alive for ever.
        impl->ws.control_callback([raw = impl.get()](websocket::frame_type kind, beast::string_view) {
          if (kind == websocket::frame_type::ping) ++raw->pings;
          if (kind == websocket::frame_type::pong) ++raw->pongs;
        });
        beast::flat_buffer buf;
        beast::http::request<beast::http::string_body> req;
        beast::error_code hec;
        beast::http::read(impl->ws.next_layer(), buf, req, hec);
        if (!hec) {
          impl->host = std::string(req[beast::http::field::host]);
          impl->ws.accept(req, hec);
        }
        if (!hec) {
          ScriptedSignalConn conn(impl);
          script(conn);
        }
        // Off the list before the socket closes, so the destructor never shuts
        // down a descriptor number the process has handed out again.
        std::lock_guard done(st.mu);
        std::erase(st.fds, impl->ws.next_layer().native_handle());
        // A connection whose upgrade failed counts too, though its script never ran.
        ++st.scripts_done;
        st.cv.notify_all();
      });
    }
  });
}

ScriptedSignalServer::~ScriptedSignalServer() {
  auto& s = *state_;
  s.stopping.store(true);
  ::shutdown(s.acceptor.native_handle(), SHUT_RDWR);
  // Joined first, so no descriptor or thread can be added after the lists are taken.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(s.mu);
    for (int fd : s.fds) ::shutdown(fd, SHUT_RDWR);
    // Taken out here and joined without the lock, because each connection thread needs mu to
    // finish.
    threads.swap(s.threads);
  }
  for (auto& t : threads) t.join();
}

std::string ScriptedSignalServer::url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
std::string ScriptedSignalServer::authority() const { return "127.0.0.1:" + std::to_string(port_); }

bool ScriptedSignalServer::wait_connections(int n) const {
  // Connections are counted, not those still open: n = 2 is met by a second connect even if the
  // first has ended. False after 10 s.
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return connections_.load() >= n; });
}

bool ScriptedSignalServer::wait_scripts_done(int n) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::seconds(10), [&] { return state_->scripts_done >= n; });
}

}  // namespace qv::testing
