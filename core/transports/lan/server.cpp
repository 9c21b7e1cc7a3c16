// The data server's runtime: TLS, the listeners with their re-bind, the
// connection tasks with their stall bounds, the stream route, the sweeper, and
// the handle. All Asio and OpenSSL of the data server lives in this file.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <mutex>

#include <array>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <shared_mutex>
#include <thread>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/platform/runtime/thread_name.h"
#include "core/transports/lan/lan_data_server.h"
#include "core/transports/lan/lan_tls_stream.h"
#include "core/transports/lan/routes.h"
#include "core/transfer/ordered_block_pipeline.h"
#include "core/transports/lan/server_state_internal.h"
#include "core/transports/lan/tls_identity.h"

namespace qv::lan {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::string_view kSrvLogTarget = "qv::wire::lan";

std::string srv_ssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// --- TLS identity -----------------------------------------------------------

CertifiedKey::~CertifiedKey() {
  if (cert != nullptr) X509_free(cert);
  if (key != nullptr) EVP_PKEY_free(key);
}

Result<std::shared_ptr<CertifiedKey>> build_server_tls_identity(crypto::ByteView cert_der, crypto::ByteView key_der) {
  ERR_clear_error();
  auto ck = std::make_shared<CertifiedKey>();
  const unsigned char* kp = key_der.data();
  ck->key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_der.size()));
  if (ck->key == nullptr || kp != key_der.data() + key_der.size()) {
    ERR_clear_error();
    return fail(ErrorKind::Keystore, "invalid TLS private key DER: unknown or invalid key format");
  }
  const unsigned char* cp = cert_der.data();
  ck->cert = d2i_X509(nullptr, &cp, static_cast<long>(cert_der.size()));
  if (ck->cert == nullptr) return fail(ErrorKind::Keystore, "build server TLS config: " + srv_ssl_error());
  if (X509_check_private_key(ck->cert, ck->key) != 1) {
    return fail(ErrorKind::Keystore, "build server TLS config: " + srv_ssl_error());
  }
  auto fp = crypto::sha256_digest(cert_der);
  ck->fingerprint = crypto::hex_lower(fp);
  return ck;
}

std::shared_ptr<CertifiedKey> SwappableCert::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void SwappableCert::replace(std::shared_ptr<CertifiedKey> next) {
  std::unique_lock lock(mutex_);
  current_ = std::move(next);
}

namespace {

// Every handshake presents whatever certified key is current when it starts.
int srv_cert_cb(SSL* ssl, void* arg) {
  auto* swap = static_cast<SwappableCert*>(arg);
  auto ck = swap->current();
  if (!ck) return 0;
  if (SSL_use_certificate(ssl, ck->cert) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, ck->key) != 1) return 0;
  return 1;
}

}  // namespace

// --- Connection limits ------------------------------------------------------

// Named, not anonymous: the runtime below holds them.
namespace detail_server {

class SrvConnectionGate {
 public:
  // False when one more connection from `ip` would pass a cap.
  bool enter(const asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    if (total_ >= kMaxConnections) return false;
    if (!ip.is_loopback()) {
      auto& n = per_peer_[ip.to_string()];
      if (n >= kMaxConnectionsPerPeer) return false;
      ++n;
    }
    ++total_;
    return true;
  }
  void leave(const asio::ip::address& ip) {
    std::lock_guard lock(mutex_);
    --total_;
    if (!ip.is_loopback()) {
      auto it = per_peer_.find(ip.to_string());
      if (it != per_peer_.end() && --it->second == 0) per_peer_.erase(it);
    }
  }
  // A connection over the caps that is told "busy"; false when that many are
  // being told already.
  bool enter_busy() {
    std::lock_guard lock(mutex_);
    if (busy_ >= kMaxBusyReplies) return false;
    ++busy_;
    return true;
  }
  void leave_busy() {
    std::lock_guard lock(mutex_);
    --busy_;
  }

 private:
  std::mutex mutex_;
  std::size_t total_ = 0;
  std::size_t busy_ = 0;
  std::map<std::string, std::size_t> per_peer_;
};

// The bytes of ordinary bodies held at once over all connections.
class SrvBodyBudget {
 public:
  // Gives back what it took when it goes.
  class Lease {
   public:
    Lease(SrvBodyBudget& budget, std::uint64_t bytes) : budget_(&budget), bytes_(bytes) {}
    Lease(Lease&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (budget_ != nullptr) budget_->give_back(bytes_);
    }

   private:
    SrvBodyBudget* budget_;
    std::uint64_t bytes_;
  };

  void set_limit(std::uint64_t bytes) { limit_ = bytes; }
  // Nothing when `bytes` more would pass the limit.
  std::optional<Lease> take(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > limit_ - used_) return std::nullopt;
    used_ += bytes;
    return std::optional<Lease>(std::in_place, *this, bytes);
  }

 private:
  void give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  std::mutex mutex_;
  std::uint64_t limit_ = kBodyBudgetBytes;  // set before the first connection
  std::uint64_t used_ = 0;
};

}  // namespace detail_server

// --- The runtime ------------------------------------------------------------

struct ServerRuntime : std::enable_shared_from_this<ServerRuntime> {
  // One per worker thread, each run by its own. A connection stays on the one
  // it was accepted onto, so a request's reads, checks and writes never hand
  // over between the workers (on one shared context they woke each other for
  // nearly every step); connections go to each in turn.
  std::array<std::unique_ptr<asio::io_context>, 2> ios = {std::make_unique<asio::io_context>(),
                                                          std::make_unique<asio::io_context>()};
  std::size_t next_connection = 0;  // touched only on the control strand
  asio::io_context& connection_context() { return *ios[next_connection++ % ios.size()]; }
  // Listeners, the control loop and its counters live on this strand (of the
  // first context).
  std::optional<asio::strand<asio::io_context::executor_type>> control;
  // Guards the lifetime of `ios` and `control`: the server thread destroys them
  // when its loop ends while a teardown on another thread may still post.
  std::mutex life_mu;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  std::shared_ptr<SwappableCert> cert = std::make_shared<SwappableCert>();
  std::shared_ptr<ServerState> state;
  std::shared_ptr<ports::ListenerHealth> health;
  DataPlaneBounds bounds;
  // Every connection bound and the sweeper wait on this clock.
  const WaitClock* clock = &system_wait_clock();
  detail_server::SrvConnectionGate gate;
  detail_server::SrvBodyBudget budget;
  std::thread server_thread;
  std::vector<std::thread> workers;
  // Touched only on the runtime.
  std::optional<tcp::acceptor> data;
  std::optional<tcp::acceptor> v6;
  std::optional<asio::steady_timer> signal;
  std::uint32_t accept_errors = 0;
  std::uint32_t rebind_failures = 0;
  bool rebind_mark = false;
  std::atomic<bool> stopped{false};
  std::promise<Result<ports::ListenerAddr>> ready;
  std::promise<void> ended;
  tcp::endpoint requested;
};

namespace {

// The deadline of one connection's current step, on the server's clock: when
// it passes, the socket is closed, so the pending operation fails and the
// task ends. Each arm replaces the step before; a step may also carry a stall
// bound, which ends it once that long passed without a progress() note. Lives
// on the connection's strand.
class SrvDeadline {
 public:
  SrvDeadline(tcp::socket& sock, const WaitClock& clock) : shared_(std::make_shared<Shared>(&sock, clock)) {}
  // Ends the connection at `deadline_ms`, or after `stall` without progress.
  void arm_at(std::uint64_t deadline_ms, std::optional<std::chrono::milliseconds> stall = std::nullopt) {
    stop_watch();
    auto& sh = *shared_;
    sh.deadline = deadline_ms;
    sh.stall = stall ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(stall->count())) : std::nullopt;
    sh.last_progress = now();
    sh.expired = false;
    auto stop = std::make_shared<asio::cancellation_signal>();
    sh.stop = stop;
    // The completion handler keeps the signal alive while the watch uses its slot.
    asio::co_spawn(sh.sock->get_executor(), watch(shared_, sh.generation),
                   asio::bind_cancellation_slot(stop->slot(), [stop](const std::exception_ptr&) {}));
  }
  void arm(std::chrono::milliseconds d) { arm_at(after(d)); }
  void progress() { shared_->last_progress = now(); }
  void disarm() { stop_watch(); }
  bool expired() const { return shared_->expired; }
  std::uint64_t now() const { return shared_->clock.mono_ms(); }
  std::uint64_t after(std::chrono::milliseconds d) const {
    const auto n = now();
    const auto add = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    return add > UINT64_MAX - n ? UINT64_MAX : n + add;
  }
  ~SrvDeadline() {
    stop_watch();
    shared_->sock = nullptr;
  }
  SrvDeadline(const SrvDeadline&) = delete;
  SrvDeadline& operator=(const SrvDeadline&) = delete;

 private:
  // Outlives the guard, so a watch still winding down finds no socket.
  struct Shared {
    Shared(tcp::socket* s, const WaitClock& c) : sock(s), clock(c) {}
    tcp::socket* sock;
    const WaitClock& clock;
    std::uint64_t generation = 0;  // a watch of an older step does nothing
    std::uint64_t deadline = 0;
    std::optional<std::uint64_t> stall;
    std::uint64_t last_progress = 0;
    bool expired = false;
    std::shared_ptr<asio::cancellation_signal> stop;
  };
  static std::uint64_t due(const Shared& sh) {
    if (!sh.stall) return sh.deadline;
    const std::uint64_t idle_end =
        *sh.stall > UINT64_MAX - sh.last_progress ? UINT64_MAX : sh.last_progress + *sh.stall;
    return std::min(sh.deadline, idle_end);
  }
  static awaitable<void> watch(std::shared_ptr<Shared> sh, std::uint64_t generation) {
    for (;;) {
      co_await sh->clock.sleep_until(due(*sh));
      if (sh->generation != generation || sh->sock == nullptr) co_return;
      // Progress since the sleep began moves a stall's end on.
      if (sh->clock.mono_ms() < due(*sh)) continue;
      sh->expired = true;
      error_code ignored;
      sh->sock->cancel(ignored);
      sh->sock->close(ignored);
      co_return;
    }
  }
  void stop_watch() {
    auto& sh = *shared_;
    ++sh.generation;
    if (auto stop = std::exchange(sh.stop, nullptr)) stop->emit(asio::cancellation_type::terminal);
  }
  std::shared_ptr<Shared> shared_;
};

using SrvTlsStream = LanTlsStream;

awaitable<bool> srv_write_all(SrvTlsStream& s, SrvDeadline& g, std::chrono::milliseconds d, crypto::ByteView bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t n = std::min(kWriteChunk, bytes.size() - at);
    g.arm(d);
    const error_code ec = co_await s.write_all(bytes.subspan(at, n));
    g.disarm();
    if (ec) co_return false;
    at += n;
  }
  co_return true;
}

// The close notification, then the end of our half, under whatever deadline
// the caller armed.
awaitable<void> srv_close_now(SrvTlsStream& s) {
  error_code ec = co_await s.shutdown();
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

awaitable<void> srv_close_sequence(SrvTlsStream& s, SrvDeadline& g, std::chrono::milliseconds d) {
  g.arm(d);
  co_await srv_close_now(s);
  g.disarm();
}

awaitable<bool> srv_write_response(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b, const LanResponse& r) {
  const auto head = response_head(r.status, r.body.size());
  // A small reply goes out as one record in one send.
  if (r.body.size() <= kWriteChunk) {
    crypto::Bytes whole(head.begin(), head.end());
    whole.insert(whole.end(), r.body.begin(), r.body.end());
    co_return co_await srv_write_all(s, g, b.write_chunk, whole);
  }
  if (!co_await srv_write_all(s, g, b.write_chunk, crypto::as_bytes(head))) co_return false;
  if (!co_await srv_write_all(s, g, b.write_chunk, r.body)) co_return false;
  co_return true;
}

LanResponse srv_busy_response() { return error_response(503, "busy"); }

enum class SrvHeadEnd : std::uint8_t {
  Head,    // `head` holds it, its terminator at `term`, then what followed
  Quiet,   // the peer ended cleanly before a byte of a new request
  Failed,  // stalled, cut, too large or a read error
};

// Reads one request head under the deadline the caller armed for it. With
// `whole_from_first`, the deadline is armed anew at the first byte for the
// whole head.
awaitable<SrvHeadEnd> srv_read_head(SrvTlsStream& s, SrvDeadline& g, std::vector<std::uint8_t>& buf,
                                    std::optional<std::chrono::milliseconds> whole_from_first, std::string& head,
                                    std::size_t& term) {
  head.clear();
  head.reserve(1024);
  for (;;) {
    if (head.size() >= 4) {
      term = head.find("\r\n\r\n");
      if (term != std::string::npos) co_return SrvHeadEnd::Head;
    }
    if (head.size() > kMaxHeadBytes) co_return SrvHeadEnd::Failed;
    auto [ec, n] = co_await s.read_some(std::span(buf.data(), buf.size()));
    if (ec || n == 0) {
      const bool ended = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || n == 0;
      co_return head.empty() && ended && !g.expired() ? SrvHeadEnd::Quiet : SrvHeadEnd::Failed;
    }
    if (head.empty() && whole_from_first) g.arm(*whole_from_first);
    head.append(reinterpret_cast<const char*>(buf.data()), n);
  }
}

// The stream route's reader: the body bytes that came with the head, then
// the connection, never past the declared length.
struct SrvStreamReader {
  SrvTlsStream& s;
  SrvDeadline& g;
  std::chrono::milliseconds piece_bound;
  crypto::Bytes buffered;
  std::size_t buffered_at = 0;
  std::uint64_t remaining = 0;

  awaitable<bool> read_exact(std::uint8_t* out, std::size_t n) {
    if (n > remaining) co_return false;
    std::size_t done = 0;
    const std::size_t have = std::min(n, buffered.size() - buffered_at);
    std::copy_n(buffered.begin() + static_cast<std::ptrdiff_t>(buffered_at), have, out);
    buffered_at += have;
    done += have;
    while (done < n) {
      const std::size_t piece = std::min(kStreamReadPiece, n - done);
      std::size_t filled = 0;
      g.arm(piece_bound);
      while (filled < piece) {
        auto [ec, got] = co_await s.read_some(std::span(out + done + filled, piece - filled));
        if (ec || got == 0) {
          g.disarm();
          co_return false;
        }
        filled += got;
      }
      g.disarm();
      done += filled;
    }
    remaining -= n;
    co_return true;
  }
};

struct SrvStreamOutcome {
  std::optional<LanResponse> reply;  // none: close without a reply
  bool keep_alive = false;
};

// How many frames of one stream may be in the receiver at once (read, being
// opened, waiting for their turn, being written); so a stream holds at most
// this many blocks of memory.
constexpr std::size_t kSrvStreamDepth = 4;

// A stream of two blocks or more, spread over cores: this task reads frames;
// workers open and check them and write each checked block at its own offset
// (several at once, straight from the page-aligned buffer where the disk
// allows); one at a time, in block order, the commit feeds the whole-file
// hash, moves the counters and reports progress, so what counts as committed
// is still a contiguous prefix of written, checked blocks. A refused frame
// ends the stream with its refusal, as the one-at-a-time loop does. Every
// block written ahead passed its block hash, so a block that another route
// committed meanwhile is only ever overwritten with its own bytes.
awaitable<SrvStreamOutcome> srv_pipelined_frames(SrvStreamReader& reader, ServerState& state,
                                                 const StreamAdmission& grant, const transfer::PartialFileSpec& spec,
                                                 const std::string& stext, const std::string& ftext,
                                                 const LanRequest& req) {
  const std::uint64_t max_l = std::uint64_t{grant.block_size} + transfer::kFrameTagSize;
  std::mutex refusal_mu;
  std::optional<std::pair<std::uint16_t, std::string>> refusal;
  std::optional<transfer::BlockWriteAhead> ahead = state.granted_write_ahead(grant);
  std::uint64_t committed_through = grant.first_block;  // the serial step's own, read after finish()
  transfer::PipelineSteps steps;
  steps.parallel = [&spec, &ahead](transfer::PipelineSlot& s) -> Status {
    auto opened = transfer::open_frame_in_place(spec, s.index, std::span(s.bytes.data(), s.length));
    if (!opened) return fail(opened.error());
    if (ahead) return ahead->write(s.index, *opened);
    return {};
  };
  steps.serial = [&](transfer::PipelineSlot& s) -> Status {
    Result<crypto::ByteView> opened =
        s.parallel ? Result<crypto::ByteView>(crypto::ByteView(s.bytes.data() + transfer::kFrameHeaderSize,
                                                               s.length - transfer::kFrameOverhead))
                   : Result<crypto::ByteView>(std::unexpected(s.parallel.error()));
    const bool written = s.parallel && ahead && ahead->takes(s.index);
    auto bad = state.stream_opened_frame(stext, ftext, grant, s.index, s.length, opened, written, req.peer_ip);
    if (!bad) {
      committed_through = s.index + 1;
      return {};
    }
    std::lock_guard l(refusal_mu);
    refusal = std::move(bad);
    return fail(ErrorKind::Protocol, "frame refused");
  };
  transfer::OrderedBlockPipeline pipe(
      {.depth = kSrvStreamDepth,
       .workers = 3,
       .buffer_size = grant.block_size + transfer::kFrameOverhead,
       .aligned_at = transfer::kFrameHeaderSize},
      steps);
  std::uint64_t index = grant.first_block;
  std::optional<SrvStreamOutcome> early;  // how the body ended when it ended short
  for (;;) {
    if (reader.remaining == 0) break;
    if (reader.remaining < 4) {
      early = SrvStreamOutcome{error_response(400, "truncated-frame-header"), false};
      break;
    }
    transfer::PipelineSlot* slot = co_await pipe.acquire();
    if (pipe.failure()) {
      pipe.release(slot);
      break;
    }
    const bool head = co_await reader.read_exact(slot->bytes.data(), 4);
    if (!head) {
      pipe.release(slot);
      early = SrvStreamOutcome{std::nullopt, false};
      break;
    }
    const std::uint64_t l = transfer::frame_length_at(slot->bytes);
    if (l == 0 || l > max_l || l > reader.remaining) {
      pipe.release(slot);
      early = SrvStreamOutcome{error_response(400, "truncated-frame-header"), false};
      break;
    }
    const bool body = co_await reader.read_exact(slot->bytes.data() + 4, static_cast<std::size_t>(l));
    if (!body) {
      pipe.release(slot);
      early = SrvStreamOutcome{std::nullopt, false};
      break;
    }
    slot->index = index++;
    slot->length = static_cast<std::size_t>(l) + 4;
    pipe.submit(slot);
  }
  Status done = co_await pipe.finish();
  // A stream that ended early leaves nothing past its committed blocks.
  if (ahead && (!done || early)) state.cut_back_written_ahead(grant, *ahead, committed_through);
  if (!done) {
    std::lock_guard l(refusal_mu);
    if (refusal) co_return SrvStreamOutcome{error_response(refusal->first, refusal->second), false};
  }
  if (early) co_return std::move(*early);
  auto end = state.stream_end(stext, ftext, grant, req.peer_ip);
  if (end) co_return SrvStreamOutcome{error_response(end->first, end->second), false};
  co_return SrvStreamOutcome{LanResponse{{}, 200}, req.keep_alive};
}

awaitable<SrvStreamOutcome> serve_upload_stream(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b,
                                             const LanRequest& req, crypto::Bytes head_rest, ServerState& state) {
  auto q = [&](const char* k) -> std::string {
    auto it = req.query.find(k);
    return it == req.query.end() ? std::string{} : it->second;
  };
  const std::string stext = q("sessionId");
  const std::string ftext = q("fileId");
  if (stext.empty() || ftext.empty()) co_return SrvStreamOutcome{error_response(400, "missing-params"), false};
  auto grant = state.admit_upload_stream(stext, ftext, q("token"), parse_lenient_u64(q("offset")));
  if (!grant) co_return SrvStreamOutcome{error_response(grant.error().first, grant.error().second), false};
  SrvStreamReader reader{s, g, b.stream_piece, std::move(head_rest), 0, req.content_length};
  if (reader.buffered.size() > req.content_length) reader.buffered.resize(req.content_length);
  if (grant->total_blocks >= grant->first_block + 2) {
    if (auto spec = state.granted_spec(*grant)) {
      SrvStreamOutcome piped = co_await srv_pipelined_frames(reader, state, *grant, *spec, stext, ftext, req);
      state.clear_stream_in_flight(stext, ftext);
      co_return piped;
    }
  }
  const std::uint64_t max_l = std::uint64_t{grant->block_size} + transfer::kFrameTagSize;
  // No frame is longer than the body: a small file's upload does not zero a
  // whole block's buffer.
  crypto::Bytes frame(static_cast<std::size_t>(
      std::min<std::uint64_t>(grant->block_size + transfer::kFrameOverhead, req.content_length)));
  std::uint64_t index = grant->first_block;
  SrvStreamOutcome out;
  for (;;) {
    if (reader.remaining == 0) {
      auto end = state.stream_end(stext, ftext, *grant, req.peer_ip);
      if (end) {
        out = {error_response(end->first, end->second), false};
      } else {
        out = {LanResponse{{}, 200}, req.keep_alive};
      }
      break;
    }
    if (reader.remaining < 4) {
      out = {error_response(400, "truncated-frame-header"), false};
      break;
    }
    if (!co_await reader.read_exact(frame.data(), 4)) {
      out = {std::nullopt, false};
      break;
    }
    const std::uint64_t l = transfer::frame_length_at(frame);
    if (l == 0 || l > max_l || l > reader.remaining) {
      out = {error_response(400, "truncated-frame-header"), false};
      break;
    }
    if (!co_await reader.read_exact(frame.data() + 4, static_cast<std::size_t>(l))) {
      out = {std::nullopt, false};
      break;
    }
    auto bad = state.stream_frame(stext, ftext, *grant, index,
                                  crypto::ByteView(frame.data(), static_cast<std::size_t>(l) + 4), req.peer_ip);
    if (bad) {
      out = {error_response(bad->first, bad->second), false};
      break;
    }
    ++index;
  }
  state.clear_stream_in_flight(stext, ftext);
  co_return out;
}

// Reads an ordinary body after the bytes that came with the head, within its
// whole-body deadline and its stall bound; false when it did not come whole.
awaitable<bool> srv_read_body(SrvTlsStream& s, SrvDeadline& g, const DataPlaneBounds& b,
                              std::vector<std::uint8_t>& buf, LanRequest& req) {
  auto& body = req.body;
  if (body.size() >= req.content_length) co_return true;
  g.arm_at(body_deadline_ms(g.now(), req.content_length, b.body_whole), b.body_read);
  body.reserve(static_cast<std::size_t>(req.content_length));
  while (body.size() < req.content_length) {
    auto [ec, n] = co_await s.read_some(std::span(buf.data(), buf.size()));
    if (ec || n == 0) co_return false;
    g.progress();
    body.insert(body.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  }
  g.disarm();
  co_return true;
}

awaitable<void> serve_lan_connection(std::shared_ptr<ServerRuntime> rt, tcp::socket sock, asio::ip::address peer) {
  const auto& b = rt->bounds;
  SrvTlsStream s(sock, rt->tls.native_handle());
  struct Leave {
    std::shared_ptr<ServerRuntime> rt;
    asio::ip::address peer;
    ~Leave() { rt->gate.leave(peer); }
  } leave{rt, peer};
  SrvDeadline g(sock, *rt->clock);
  g.arm(b.tls_handshake);
  error_code ec = co_await s.handshake(LanTlsStream::Role::Server);
  g.disarm();
  if (ec) co_return;  // dropped without a close sequence
  bool first = true;
  std::vector<std::uint8_t> readbuf(kReadChunk);
  std::string head;
  for (;;) {
    // The first request's head must be whole soon after the handshake; a
    // later one may wait long for its first byte, then must be whole soon.
    g.arm(first ? b.first_head : b.idle_head);
    std::size_t term = 0;
    const auto got = co_await srv_read_head(s, g, readbuf, first ? std::nullopt : std::optional(b.mid_head), head,
                                            term);
    g.disarm();
    if (got == SrvHeadEnd::Quiet) {
      co_await srv_close_sequence(s, g, b.shutdown);
      co_return;
    }
    if (got == SrvHeadEnd::Failed) break;
    auto req = parse_request_head(std::string_view(head).substr(0, term));
    if (!req) break;
    req->peer_ip = peer.to_string();
    crypto::Bytes rest(head.begin() + static_cast<std::ptrdiff_t>(term + 4), head.end());
    std::optional<LanResponse> reply;
    bool keep = req->keep_alive;
    if (is_upload_stream_request(*req)) {
      auto out = co_await serve_upload_stream(s, g, b, *req, std::move(rest), *rt->state);
      if (!out.reply) break;
      reply = std::move(out.reply);
      keep = out.keep_alive;
    } else {
      if (req->content_length > kMaxBodyBytes) break;
      // Bytes past the body are dropped: requests are answered one at a time.
      if (rest.size() > req->content_length) rest.resize(static_cast<std::size_t>(req->content_length));
      // A large body is read only for a route, session and token that can
      // take it, and only while the budget of held bodies has room.
      if (req->content_length > kSmallBodyBytes) reply = refuse_before_body(*req, *rt->state);
      const bool to_read = !reply && req->content_length > rest.size();
      const auto lease = to_read ? rt->budget.take(req->content_length) : std::nullopt;
      if (to_read && !lease) reply = srv_busy_response();
      if (reply) {
        // The unread rest of the body would be taken for the next request.
        keep = keep && rest.size() == req->content_length;
      } else {
        req->body = std::move(rest);
        if (!co_await srv_read_body(s, g, b, readbuf, *req)) break;
        reply = route_lan_request(*req, *rt->state);
        crypto::Bytes().swap(req->body);
      }
    }
    if (!co_await srv_write_response(s, g, b, *reply)) break;
    if (!keep) break;
    first = false;
  }
  if (sock.is_open()) co_await srv_close_sequence(s, g, b.shutdown);
}

// A connection over the caps: the handshake, its request's head, a 503 and
// the close, all within one bound, so a sender learns the receiver is busy
// rather than that its certificate failed.
awaitable<void> srv_answer_busy(std::shared_ptr<ServerRuntime> rt, tcp::socket sock) {
  struct Leave {
    std::shared_ptr<ServerRuntime> rt;
    ~Leave() { rt->gate.leave_busy(); }
  } leave{rt};
  SrvTlsStream s(sock, rt->tls.native_handle());
  SrvDeadline g(sock, *rt->clock);
  g.arm(rt->bounds.busy_reply);
  if (co_await s.handshake(LanTlsStream::Role::Server)) co_return;
  std::vector<std::uint8_t> readbuf(kReadChunk);
  std::string head;
  std::size_t term = 0;
  if (co_await srv_read_head(s, g, readbuf, std::nullopt, head, term) != SrvHeadEnd::Head) co_return;
  const auto r = srv_busy_response();
  const auto reply_head = response_head(r.status, r.body.size());
  crypto::Bytes whole(reply_head.begin(), reply_head.end());
  whole.insert(whole.end(), r.body.begin(), r.body.end());
  if (co_await s.write_all(whole)) co_return;
  co_await srv_close_now(s);
}

void srv_hand_over(const std::shared_ptr<ServerRuntime>& rt, tcp::socket sock) {
  error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) {
    sock.close(ec);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  auto exec = sock.get_executor();
  if (rt->gate.enter(peer.address())) {
    asio::co_spawn(exec, serve_lan_connection(rt, std::move(sock), peer.address()), asio::detached);
  } else if (rt->gate.enter_busy()) {
    asio::co_spawn(exec, srv_answer_busy(rt, std::move(sock)), asio::detached);
  } else {
    sock.close(ec);  // too many told already: closed without a byte
  }
}

template <class Executor>
Result<tcp::acceptor> srv_bind(const Executor& exec, const tcp::endpoint& ep, bool v6_only, int backlog) {
  tcp::acceptor a(exec);
  error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) {
    ::fcntl(a.native_handle(), F_SETFD, FD_CLOEXEC);
    a.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec && v6_only) a.set_option(asio::ip::v6_only(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(backlog, ec);
  if (ec) {
    error_code ignored;
    a.close(ignored);
    return fail(ErrorKind::Transport, ec.message());
  }
  return a;
}

std::string srv_endpoint_text(const tcp::endpoint& ep) {
  ports::ListenerAddr a{ep.address().to_string(), ep.port()};
  return a.to_string();
}

void srv_signal_control(const std::shared_ptr<ServerRuntime>& rt) {
  if (rt->signal) rt->signal->cancel();
}

awaitable<void> srv_accept_on(std::shared_ptr<ServerRuntime> rt, tcp::acceptor* acc, bool companion) {
  for (;;) {
    error_code ec;
    // Each connection gets its own strand: its reads, writes and stall timer
    // never run at once.
    tcp::socket sock = co_await acc->async_accept(asio::make_strand(rt->connection_context()),
                                                  asio::redirect_error(asio::use_awaitable, ec));
    if (rt->stopped || !acc->is_open()) co_return;
    if (ec) {
      if (companion) co_return;  // not watched again until the next re-bind
      rt->accept_errors = rt->accept_errors == UINT32_MAX ? UINT32_MAX : rt->accept_errors + 1;
      if (rt->accept_errors > 2) {
        rt->rebind_mark = true;
        srv_signal_control(rt);
        co_return;
      }
      continue;
    }
    if (companion) {
      error_code pe;
      auto peer = sock.remote_endpoint(pe);
      const auto a = peer.address();
      const bool allowed = !pe && a.is_v6() && (a.to_v6().is_loopback() || a.to_v6().is_link_local());
      if (!allowed) {
        sock.close(pe);
        continue;
      }
    } else {
      rt->accept_errors = 0;
    }
    srv_hand_over(rt, std::move(sock));
  }
}

void srv_open_companion(const std::shared_ptr<ServerRuntime>& rt, const tcp::endpoint& recorded) {
  if (!recorded.address().is_v4() || !recorded.address().to_v4().is_unspecified()) return;
  tcp::endpoint v6ep(asio::ip::address_v6::any(), recorded.port());
  auto a = srv_bind(*rt->control, v6ep, true, kV6Backlog);
  if (!a) {
    log::debug(kSrvLogTarget,
               fmt::format("no IPv6 data listener at {}, IPv4 only: {}", srv_endpoint_text(v6ep), a.error().text));
    return;
  }
  rt->v6.emplace(std::move(*a));
  asio::co_spawn(*rt->control, srv_accept_on(rt, &*rt->v6, true), asio::detached);
}

void srv_close_listeners(ServerRuntime& rt, bool data_too) {
  error_code ec;
  if (rt.v6) {
    rt.v6->close(ec);
    rt.v6.reset();
  }
  if (data_too && rt.data) {
    rt.data->close(ec);
    rt.data.reset();
  }
}

// Waits on the control signal until it is cancelled or `d` passes; true when
// the stop came meanwhile.
awaitable<void> srv_wait_signal(std::shared_ptr<ServerRuntime> rt, std::chrono::milliseconds d) {
  rt->signal->expires_after(d);
  error_code ec;
  co_await rt->signal->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

awaitable<void> srv_sweeper(std::shared_ptr<ServerRuntime> rt) {
  const WaitClock& clock = *rt->clock;
  for (;;) {
    if (rt->stopped) co_return;
    rt->state->sweep_retained();
    const auto interval = static_cast<std::uint64_t>(rt->bounds.sweep_interval.count());
    co_await clock.sleep_until(clock.mono_ms() + interval);
  }
}

awaitable<void> srv_control_loop(std::shared_ptr<ServerRuntime> rt) {
  auto recorded_addr = [&]() -> std::optional<tcp::endpoint> {
    auto a = rt->health->addr();
    if (!a) return std::nullopt;
    error_code ec;
    auto ip = asio::ip::make_address(a->ip, ec);
    if (ec) return std::nullopt;
    return tcp::endpoint(ip, a->port);
  };
  for (;;) {
    if (rt->stopped) break;
    bool rebind = false;
    if (rt->health->take_rebind_requested()) {
      srv_close_listeners(*rt, true);
      rt->accept_errors = 0;
      rt->rebind_failures = 0;
      rebind = true;
    } else if (!rt->data) {
      rebind = true;
    }
    if (rebind) {
      srv_close_listeners(*rt, false);
      auto ep = recorded_addr();
      if (!ep) break;
      const auto delay = rebind_delay(rt->rebind_failures, rt->bounds.rebind_unit);
      if (delay.count() > 0) {
        co_await srv_wait_signal(rt, delay);
        if (rt->stopped) break;
      }
      auto a = srv_bind(*rt->control, *ep, ep->address().is_v6(), kDataBacklog);
      if (!a) {
        rt->rebind_failures = rt->rebind_failures == UINT32_MAX ? UINT32_MAX : rt->rebind_failures + 1;
        continue;
      }
      rt->data.emplace(std::move(*a));
      asio::co_spawn(*rt->control, srv_accept_on(rt, &*rt->data, false), asio::detached);
      srv_open_companion(rt, *ep);
      rt->accept_errors = 0;
      rt->rebind_failures = 0;
      continue;
    }
    rt->rebind_mark = false;
    if (!rt->health->take_wake()) {
      co_await srv_wait_signal(rt, std::chrono::hours(24 * 365));
    }
    if (rt->stopped) break;
    if (rt->health->take_wake()) rt->rebind_mark = true;
    if (rt->rebind_mark) {
      rt->health->take_rebind_requested();
      error_code ec;
      if (rt->data) {
        rt->data->close(ec);
        rt->data.reset();
      }
    }
  }
  srv_close_listeners(*rt, true);
}

// The first bind, the ready report, then the loops; on the runtime.
awaitable<void> srv_server_task(std::shared_ptr<ServerRuntime> rt) {
  auto a = srv_bind(*rt->control, rt->requested, rt->requested.address().is_v6(), kDataBacklog);
  if (!a) {
    rt->ready.set_value(fail(ErrorKind::Transport,
                             fmt::format("bind data {}: {}", srv_endpoint_text(rt->requested), a.error().text)));
    co_return;
  }
  error_code ec;
  auto local = a->local_endpoint(ec);
  if (ec) {
    rt->ready.set_value(fail(ErrorKind::Transport, fmt::format("local_addr: {}", ec.message())));
    co_return;
  }
  ports::ListenerAddr bound{local.address().to_string(), local.port()};
  rt->health->set_addr(bound);
  rt->data.emplace(std::move(*a));
  rt->ready.set_value(bound);
  asio::co_spawn(*rt->control, srv_sweeper(rt), asio::detached);
  asio::co_spawn(*rt->control, srv_accept_on(rt, &*rt->data, false), asio::detached);
  srv_open_companion(rt, local);
  co_await srv_control_loop(rt);
}

std::filesystem::path srv_temp_root(const std::filesystem::path& given) {
  if (!given.empty()) return given;
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') return t;
  return "/tmp";
}

}  // namespace

// --- The handle -------------------------------------------------------------

Result<DataServerStart> start_dataplane_server(std::string_view bind_ip, std::uint16_t port, crypto::Bytes cert_der,
                                               crypto::SecretBytes key_der, crypto::KeyView default_transfer_key,
                                               DataServerOptions options) {
  auto rt = std::make_shared<ServerRuntime>();
  rt->bounds = options.bounds;
  rt->clock = options.clock;
  rt->budget.set_limit(options.bounds.body_budget);
  auto ck = build_server_tls_identity(cert_der, key_der.view());
  if (!ck) return fail(ck.error());
  rt->cert->replace(std::move(*ck));
  SSL_CTX* ctx = rt->tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, srv_cert_cb, rt->cert.get());

  error_code ec;
  auto ip = asio::ip::make_address(std::string(bind_ip), ec);
  if (ec) return fail(ErrorKind::Transport, fmt::format("bind data {}:{}: {}", bind_ip, port, ec.message()));
  rt->requested = tcp::endpoint(ip, port);

  const auto rnd = crypto::random_array<8>();
  const auto root = srv_temp_root(options.temp_root);
  const auto scratch = root / fmt::format("qv-dataplane-{}-{}", ::getpid(), crypto::hex_lower(rnd));
  std::error_code fec;
  std::filesystem::create_directories(root, fec);
  // Private to this user: partial files are received data.
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    return fail(ErrorKind::Io, fmt::format("create server download dir: {}", std::strerror(errno)));
  }
  rt->state = std::make_shared<ServerState>(scratch, crypto::SecretBytes::copy_of(default_transfer_key),
                                            *options.clock);
  rt->health = std::make_shared<ports::ListenerHealth>();
  rt->control.emplace(asio::make_strand(*rt->ios[0]));
  rt->signal.emplace(*rt->control);
  std::weak_ptr<ServerRuntime> weak = rt;
  rt->health->set_wake_hook([weak] {
    if (auto r = weak.lock()) {
      std::lock_guard life(r->life_mu);
      if (r->control) asio::post(*r->control, [r] { srv_signal_control(r); });
    }
  });
  auto ready = rt->ready.get_future();
  rt->server_thread = std::thread([rt] {
    set_current_thread_name("qv-dataplane-server");
    auto guard0 = asio::make_work_guard(*rt->ios[0]);
    auto guard1 = asio::make_work_guard(*rt->ios[1]);
    for (auto& io : rt->ios) {
      rt->workers.emplace_back([rt, io = io.get()] {
        set_current_thread_name("qv-dataplane-worker");
        io->run();
      });
    }
    asio::co_spawn(*rt->control, srv_server_task(rt), [rt](std::exception_ptr) {
      // The loop ended: the server stops serving.
      rt->stopped = true;
      rt->ended.set_value();
    });
    rt->ended.get_future().wait();
    guard0.reset();
    guard1.reset();
    for (auto& io : rt->ios) io->stop();
    for (auto& w : rt->workers) w.join();
    // Destroying the runtime ends every connection task still suspended on it
    // (their sockets close) and releases their shares of the server.
    std::lock_guard life(rt->life_mu);
    rt->data.reset();
    rt->v6.reset();
    rt->signal.reset();
    rt->control.reset();
    for (auto& io : rt->ios) io.reset();
  });
  auto report = ready.get();
  if (!report) {
    rt->server_thread.join();
    return fail(report.error());
  }
  auto server = std::shared_ptr<LanDataServer>(new LanDataServer());
  server->scratch_ = scratch;
  server->state_ = rt->state;
  server->runtime_ = rt;
  server->health_ = rt->health;
  return DataServerStart{*report, std::move(server)};
}

LanDataServer::~LanDataServer() { teardown(); }

void LanDataServer::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  state_->mark_torn_down();
  auto rt = runtime_;
  {
    // A loop that already ended has taken its strand down, and nothing is left
    // to stop.
    std::lock_guard life(rt->life_mu);
    if (rt->control) {
      asio::post(*rt->control, [rt] {
        rt->stopped = true;
        srv_signal_control(rt);
        srv_close_listeners(*rt, true);
      });
    }
  }
  if (rt->server_thread.joinable()) {
    if (rt->server_thread.get_id() == std::this_thread::get_id() ||
        std::any_of(rt->workers.begin(), rt->workers.end(),
                    [](const std::thread& w) { return w.get_id() == std::this_thread::get_id(); })) {
      rt->server_thread.detach();
    } else {
      rt->server_thread.join();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch_, ec);
}

void LanDataServer::stop() { teardown(); }

std::uint8_t LanDataServer::status() const {
  return state_->tables().with([](ServerTables& t) { return t.status; });
}
void LanDataServer::register_session(const transfer::SessionIdBytes& s, const crypto::ByteArray<32>& eph) {
  state_->register_session(s, eph);
}
void LanDataServer::set_event_sink(const transfer::SessionIdBytes& s, std::shared_ptr<ports::UploadSink> sink) {
  state_->set_event_sink(s, std::move(sink));
}
void LanDataServer::clear_event_sink(const transfer::SessionIdBytes& s) { state_->clear_event_sink(s); }
void LanDataServer::end_session(const transfer::SessionIdBytes& s) { state_->end_session(s, false); }
void LanDataServer::set_session_owner(const transfer::SessionIdBytes& s, std::string owner) {
  state_->set_session_owner(s, std::move(owner));
}
void LanDataServer::end_session_keeping_partials(const transfer::SessionIdBytes& s) { state_->end_session(s, true); }
void LanDataServer::set_peer_address_watcher(const transfer::SessionIdBytes& s, ports::PeerAddressWatcher w) {
  state_->set_peer_address_watcher(s, std::move(w));
}
void LanDataServer::set_default_transfer_key(crypto::KeyView key) { state_->set_default_transfer_key(key); }
void LanDataServer::set_transfer_key(const transfer::SessionIdBytes& s, crypto::KeyView key) {
  state_->set_transfer_key(s, key);
}
std::optional<crypto::SecretBytes> LanDataServer::transfer_key(const transfer::SessionIdBytes& s) const {
  return state_->transfer_key(s);
}
std::optional<transfer::CommittedOffsets> LanDataServer::committed_offsets(const transfer::SessionIdBytes& s,
                                                                           const transfer::FileId& f) const {
  return state_->committed_offsets(s, f);
}
Status LanDataServer::seed_partial_file(const transfer::SessionIdBytes& s, const transfer::FileId& f,
                                        const std::filesystem::path& path, std::uint64_t n) {
  return state_->seed_partial_file(s, f, path, n);
}
Result<std::string> LanDataServer::prepare_file(const transfer::SessionIdBytes& s, const crypto::ByteArray<32>& eph,
                                                const transfer::FileMeta& file) {
  return state_->prepare_file(s, eph, file);
}
std::expected<void, std::string> LanDataServer::upload_frames(const transfer::SessionIdBytes& s,
                                                              const transfer::FileId& f, std::string_view token,
                                                              std::uint64_t offset, crypto::ByteView body) {
  return state_->upload_frames(s, f, token, offset, body);
}
std::expected<std::uint32_t, std::string> LanDataServer::begin_stream(const transfer::SessionIdBytes& s,
                                                                      const transfer::FileId& f,
                                                                      std::string_view token, std::uint64_t offset) {
  return state_->begin_stream(s, f, token, offset);
}
void LanDataServer::end_stream(const transfer::SessionIdBytes& s, const transfer::FileId& f) {
  state_->end_stream(s, f);
}
std::expected<std::filesystem::path, std::string> LanDataServer::finalize_file(const transfer::SessionIdBytes& s,
                                                                               const transfer::FileId& f) {
  return state_->finalize_file(s, f);
}
std::optional<ports::ListenerAddr> LanDataServer::listener_addr() const { return health_->addr(); }
void LanDataServer::request_rebind() { health_->request_rebind(); }
Status LanDataServer::rekey_tls(crypto::ByteView cert_der, crypto::ByteView key_der) {
  auto ck = build_server_tls_identity(cert_der, key_der);
  if (!ck) return fail(ck.error());
  runtime_->cert->replace(std::move(*ck));
  return {};
}
std::string LanDataServer::tls_cert_fingerprint() const {
  auto ck = runtime_->cert->current();
  return ck ? ck->fingerprint : std::string{};
}

// --- Scratch reclaim --------------------------------------------------------

void reclaim_scratch_dirs(const std::filesystem::path& temp_root, const Clock& clock) {
  const auto root = srv_temp_root(temp_root);
  const std::string prefix = "qv-dataplane-";
  const std::string own = fmt::format("qv-dataplane-{}-", ::getpid());
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  const std::uint64_t now_s = clock.unix_ms() / 1000;
  std::uint64_t removed = 0;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_valid_utf8(name) || name.size() < 13 || !name.starts_with(prefix) || name.starts_with(own)) continue;
    struct stat st{};
    // lstat: a link is never followed, and only this user's folders count.
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) continue;
    // "qv-dataplane-<pid>-<hex>": a folder whose process still runs is kept.
    const auto rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    if (dash != std::string_view::npos && dash > 0) {
      const auto pid = parse_lenient_u64(rest.substr(0, dash));
      if (pid > 0 && pid < static_cast<std::uint64_t>(INT32_MAX) &&
          (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        continue;
      }
    }
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    if (mtime > now_s) continue;
    if (now_s - mtime < kScratchReclaimAgeSecs) continue;
    std::error_code rec;
    std::filesystem::remove_all(entry.path(), rec);
    if (!rec) ++removed;
  }
  if (removed > 0) {
    log::info("qv::svc::sessions", "reclaimed data-plane scratch dirs left by a prior run", {{"removed", removed}});
  }
}

}  // namespace qv::lan
