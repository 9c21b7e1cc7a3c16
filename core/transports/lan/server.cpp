// The data server's handle: its start, which sets up the runtime and its
// threads and waits for the first bind; its stop; the calls it passes on to
// the server state; and the reclaim of scratch folders a prior run left. The
// runtime itself lives beside it (server_runtime_internal.h).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/platform/posix/write_atomic.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/platform/runtime/thread_name.h"
#include "core/transports/lan/server_runtime_internal.h"

namespace qv::lan {

namespace {

// The folder the caller gave wins, then a non-empty TMPDIR, then /tmp. A TMPDIR that is set but
// empty counts as unset, because an empty path would make the scratch folder relative to the
// working directory.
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
  // The identity is built before any folder or thread exists, so a bad certificate or key returns
  // an error with nothing to undo.
  auto ck = build_server_tls_identity(cert_der, key_der.view());
  if (!ck) return fail(ck.error());
  rt->cert->replace(std::move(*ck));
  srv_configure_tls(rt->tls, *rt->cert);

  // Only a numeric address parses here; a host name is an error. The endpoint is just recorded,
  // and the bind happens later on the server thread.
  error_code ec;
  auto ip = asio::ip::make_address(std::string(bind_ip), ec);
  if (ec) return fail(ErrorKind::Transport, fmt::format("bind data {}:{}: {}", bind_ip, port, ec.message()));
  rt->requested = tcp::endpoint(ip, port);

  // Eight random bytes give sixteen hex digits, so two servers started by one process get
  // different folders.
  const auto rnd = crypto::random_array<8>();
  const auto root = srv_temp_root(options.temp_root);
  // Named after this process and its start time, so a later start tells a
  // folder of a live process from one a killed process left under a reused id.
  const auto scratch = root / fmt::format("qv-dataplane-{}-{}", platform::own_owner_tag(), crypto::hex_lower(rnd));
  std::error_code fec;
  // The error is not looked at here: if the root could not be made, the mkdir below fails and
  // reports why. That mkdir also fails on a name that already exists, so a folder is never shared
  // or taken over.
  std::filesystem::create_directories(root, fec);
  // Private to this user: partial files are received data.
  if (::mkdir(scratch.c_str(), 0700) != 0) {
    return fail(ErrorKind::Io, fmt::format("create server download dir: {}", std::strerror(errno)));
  }
  rt->state = std::make_shared<ServerState>(scratch, crypto::SecretBytes::copy_of(default_transfer_key),
                                            *options.clock);
  rt->health = std::make_shared<ports::ListenerHealth>();
  // One strand carries the server task, the wake-ups and the stop request, so their handlers never
  // run at the same time even though several threads run the loops.
  rt->control.emplace(asio::make_strand(*rt->ios[0]));
  rt->signal.emplace(*rt->control);
  // The runtime owns the health object, which holds this hook. A strong pointer here would close a
  // cycle and keep the runtime alive for good.
  std::weak_ptr<ServerRuntime> weak = rt;
  rt->health->set_wake_hook([weak] {
    if (auto r = weak.lock()) {
      // The server thread resets the strand under this same mutex, so the hook either finds a live
      // strand to post to or finds none and does nothing.
      std::lock_guard life(r->life_mu);
      if (r->control) asio::post(*r->control, [r] { srv_signal_control(r); });
    }
  });
  // Taken before the thread starts; the get() below blocks until the server thread's side reports
  // how the start went.
  auto ready = rt->ready.get_future();
  rt->server_thread = std::thread([rt] {
    set_current_thread_name("qv-dataplane-server");
    // Without the guards, run() would return at once on a loop that has no work yet, and its
    // worker thread would end.
    auto guard0 = asio::make_work_guard(*rt->ios[0]);
    auto guard1 = asio::make_work_guard(*rt->ios[1]);
    for (auto& io : rt->ios) {
      rt->workers.emplace_back([rt, io = io.get()] {
        set_current_thread_name("qv-dataplane-worker");
        io->run();
      });
    }
    // The exception is dropped, but the completion runs however the task ends, so the wait below
    // is released after a throw as well as after a normal return.
    asio::co_spawn(*rt->control, srv_server_task(rt), [rt](std::exception_ptr) {
      // The loop ended: the server stops serving.
      rt->stopped = true;
      rt->ended.set_value();
    });
    rt->ended.get_future().wait();
    // Upload streams waiting on their block pipelines are woken while the
    // loops still run: a buffer coming back after the loops are gone would
    // resume a wait there.
    rt->state->close_pipelines();
    // Dropping the guards alone would not end run() while connection tasks are pending, so the
    // loops are stopped outright. The workers are joined before anything they use is destroyed.
    guard0.reset();
    guard1.reset();
    for (auto& io : rt->ios) io->stop();
    for (auto& w : rt->workers) w.join();
    // Destroying the runtime ends every connection task still suspended on it
    // (their sockets close) and releases their shares of the server.
    std::lock_guard life(rt->life_mu);
    // The listeners, the signal and the strand refer to the loops, so they go first and the loops
    // last.
    rt->data.reset();
    rt->v6.reset();
    rt->signal.reset();
    rt->control.reset();
    for (auto& io : rt->ios) io.reset();
  });
  // On failure the thread is joined before the runtime is let go, since destroying a thread that
  // is still joinable ends the process.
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

// Runs from both stop() and the destructor; the flag makes the second call a no-op.
void LanDataServer::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  // Marked before the folder is removed, because prepare_scratch makes a missing folder again
  // unless the server is torn down.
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
    // A thread cannot join itself, and the server thread joins the workers, so a worker waiting
    // for it would deadlock. In both cases the thread is detached instead; its lambda holds a
    // share of the runtime, which therefore outlives this handle.
    if (rt->server_thread.get_id() == std::this_thread::get_id() ||
        std::any_of(rt->workers.begin(), rt->workers.end(),
                    [](const std::thread& w) { return w.get_id() == std::this_thread::get_id(); })) {
      rt->server_thread.detach();
    } else {
      rt->server_thread.join();
    }
  }
  // Comes after the join, so on that path no worker is still running when the partial files go. A
  // failed removal is ignored.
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
// The flag says whether partial files are kept: false here, true in end_session_keeping_partials.
void LanDataServer::end_session(const transfer::SessionIdBytes& s) { state_->end_session(s, false); }
void LanDataServer::set_session_owner(const transfer::SessionIdBytes& s, std::string owner) {
  state_->set_session_owner(s, std::move(owner));
}
void LanDataServer::end_session_keeping_partials(const transfer::SessionIdBytes& s) { state_->end_session(s, true); }
void LanDataServer::set_peer_address_watcher(const transfer::SessionIdBytes& s, ports::PeerAddressWatcher w) {
  state_->set_peer_address_watcher(s, std::move(w));
}
void LanDataServer::set_data_path_loss_watcher(const transfer::SessionIdBytes& s, ports::DataPathLossWatcher w) {
  state_->set_data_path_loss_watcher(s, std::move(w));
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
void LanDataServer::end_streams(const transfer::SessionIdBytes& s) { state_->end_session_streams(s); }
std::expected<std::filesystem::path, std::string> LanDataServer::finalize_file(const transfer::SessionIdBytes& s,
                                                                               const transfer::FileId& f) {
  return state_->finalize_file(s, f);
}
std::optional<ports::ListenerAddr> LanDataServer::listener_addr() const { return health_->addr(); }
void LanDataServer::request_rebind() { health_->request_rebind(); }
Status LanDataServer::rekey_tls(crypto::ByteView cert_der, crypto::ByteView key_der) {
  // The new identity is built in full before the swap, so a bad certificate or key leaves the
  // current one in use.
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
  // Uses the same rule as the start, so given the same folder argument and environment, both look
  // in the same place.
  const auto root = srv_temp_root(temp_root);
  const std::string prefix = "qv-dataplane-";
  // The closing dash matters: with it, process 12 does not match a folder named for process 123.
  const std::string own = fmt::format("qv-dataplane-{}-", ::getpid());
  std::error_code ec;
  // A root that is missing or unreadable means there is nothing to reclaim, not an error.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) return;
  // Whole seconds, to compare with the folder's modification time.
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
    // A name with no process part skips the liveness check and is judged by age alone.
    if (dash != std::string_view::npos && dash > 0) {
      const auto pid = parse_lenient_u64(rest.substr(0, dash));
      // Signal 0 sends nothing and only tests that the process exists; EPERM means it exists but
      // belongs to someone else. The range matters: kill treats 0 as the caller's process group
      // and negative values as groups or everyone. For "qv-dataplane-4242-ab12" the dash is at 4
      // and process 4242 is tested. If an unrelated process has since taken that id, the folder is
      // kept until a later run.
      if (pid > 0 && pid < static_cast<std::uint64_t>(INT32_MAX) &&
          (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) {
        continue;
      }
    }
    const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    // The subtraction below is unsigned: with now 100 and a modification time of 105 it would wrap
    // to a huge age and the folder would be deleted.
    if (mtime > now_s) continue;
    // An age exactly equal to the limit is reclaimed. A folder's time moves when entries are added
    // or removed, not when a file inside it grows.
    if (now_s - mtime < kScratchReclaimAgeSecs) continue;
    std::error_code rec;
    // Each folder has its own error code, so one that cannot be removed does not stop the rest; it
    // is just left out of the count.
    std::filesystem::remove_all(entry.path(), rec);
    if (!rec) ++removed;
  }
  if (removed > 0) {
    log::info("qv::svc::sessions", "reclaimed data-plane scratch dirs left by a prior run", {{"removed", removed}});
  }
}

}  // namespace qv::lan
