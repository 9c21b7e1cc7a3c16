// The server state's tables as the handle sets them: sessions, their keys,
// sinks and watchers, and the delivery of events to a session's sink. The
// jobs behind the routes live beside it: prepare_file.cpp, block_uploads.cpp,
// file_finalize.cpp, session_end.cpp, retained_partials.cpp, scratch_dir.cpp.
#include "core/transports/lan/server_state_internal.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/transports/lan/data_plane_bounds.h"

namespace qv::lan {

// Keys every table by the lower-case hex text of an id and keeps the tables under one lock, which
// the setters and lookups hold just for their map work. Events take a longer path: deliver splits
// off completions, passes the rest straight to hand_to_sink, and sends each completion through the
// syncer, whose callback comes back to hand_to_sink under the session's delivery mutex. Stream
// pipelines sit in a separate list with its own mutex, so closing them never touches the tables.
std::string session_text_of(const transfer::SessionIdBytes& sid) { return crypto::hex_lower(sid); }
std::string file_text_of(const transfer::FileId& fid) { return crypto::hex_lower(fid); }

ServerState::ServerState(std::filesystem::path scratch, crypto::SecretBytes default_key, const Clock& clock)
    : tables_("server lock"), clock_(clock) {
  tables_.with([&](ServerTables& t) {
    t.scratch = std::move(scratch);
    t.default_key = std::move(default_key);
  });
}

// The pointer reaches into transfer_keys, so it holds only while the caller keeps the server lock:
// set_transfer_key can replace the value behind it.
const crypto::SecretBytes* ServerState::session_key(ServerTables& t, const std::string& session_text) {
  auto k = t.transfer_keys.find(session_text);
  return k == t.transfer_keys.end() ? nullptr : &k->second;
}

void ServerState::register_session(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph) {
  // Creates the session on first use. Registering again replaces the ephemeral key and leaves
  // files, seeds and owner as they were.
  tables_.with([&](ServerTables& t) { t.sessions[session_text_of(sid)].ephemeral_key = eph; });
}

void ServerState::set_event_sink(const transfer::SessionIdBytes& sid, std::shared_ptr<ports::UploadSink> sink) {
  // Declared outside the lock so that the replaced sink is released after the lock is given up;
  // dropping its last reference may run a destructor, which must not happen under the server lock.
  std::shared_ptr<ports::UploadSink> old;
  tables_.with([&](ServerTables& t) {
    auto& slot = t.sinks[session_text_of(sid)];
    old = std::exchange(slot, std::move(sink));
  });
}

void ServerState::clear_event_sink(const transfer::SessionIdBytes& sid) {
  // A delivery already running holds its own reference, so the sink can still receive events after
  // this returns.
  std::shared_ptr<ports::UploadSink> old;
  tables_.with([&](ServerTables& t) {
    auto it = t.sinks.find(session_text_of(sid));
    if (it != t.sinks.end()) {
      old = std::move(it->second);
      t.sinks.erase(it);
    }
  });
}

void ServerState::set_session_owner(const transfer::SessionIdBytes& sid, std::string owner) {
  tables_.with([&](ServerTables& t) { t.sessions[session_text_of(sid)].owner = std::move(owner); });
}

void ServerState::set_peer_address_watcher(const transfer::SessionIdBytes& sid, ports::PeerAddressWatcher watcher) {
  std::shared_ptr<ports::PeerAddressWatcher> old;
  // Each call makes a new shared object, and hand_to_sink relies on that identity to tell a
  // watcher from its replacement.
  auto next = std::make_shared<ports::PeerAddressWatcher>(std::move(watcher));
  tables_.with([&](ServerTables& t) { old = std::exchange(t.watchers[session_text_of(sid)], std::move(next)); });
}

void ServerState::set_data_path_loss_watcher(const transfer::SessionIdBytes& sid, ports::DataPathLossWatcher watcher) {
  std::shared_ptr<ports::DataPathLossWatcher> old;
  auto next = std::make_shared<ports::DataPathLossWatcher>(std::move(watcher));
  tables_.with([&](ServerTables& t) { old = std::exchange(t.loss_watchers[session_text_of(sid)], std::move(next)); });
}

void ServerState::note_stream_carrier_loss(const std::string& session_text, ports::LanDataLoss how,
                                           const std::string& peer_ip,
                                           std::chrono::steady_clock::time_point stream_began) {
  std::shared_ptr<ports::DataPathLossWatcher> watcher;
  tables_.with([&](ServerTables& t) {
    if (auto w = t.loss_watchers.find(session_text); w != t.loss_watchers.end()) watcher = w->second;
  });
  // No entry and an entry holding an empty function both mean nobody is to be told.
  if (!watcher || !*watcher) return;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(peer_ip, ec);
  if (ec) return;
  (*watcher)(how, ip, stream_began);
}

void ServerState::set_default_transfer_key(crypto::KeyView key) {
  tables_.with([&](ServerTables& t) { t.default_key = crypto::SecretBytes::copy_of(key); });
}

void ServerState::set_transfer_key(const transfer::SessionIdBytes& sid, crypto::KeyView key) {
  tables_.with([&](ServerTables& t) { t.transfer_keys[session_text_of(sid)] = crypto::SecretBytes::copy_of(key); });
}

// Gives a copy that outlives a later key change. A session without its own key yields nothing, not
// the default key.
std::optional<crypto::SecretBytes> ServerState::transfer_key(const transfer::SessionIdBytes& sid) {
  return tables_.with([&](ServerTables& t) -> std::optional<crypto::SecretBytes> {
    auto k = t.transfer_keys.find(session_text_of(sid));
    if (k == t.transfer_keys.end()) return std::nullopt;
    return k->second.clone();
  });
}

std::optional<transfer::CommittedOffsets> ServerState::committed_offsets(const transfer::SessionIdBytes& sid,
                                                                         const transfer::FileId& fid) {
  return tables_.with([&](ServerTables& t) -> std::optional<transfer::CommittedOffsets> {
    auto s = t.sessions.find(session_text_of(sid));
    if (s == t.sessions.end()) return std::nullopt;
    const auto ftext = file_text_of(fid);
    // A live file wins over a seed for the same id. Its offsets come from the published copy, so
    // this does not wait for disk work under the claim.
    if (auto f = s->second.files.find(ftext); f != s->second.files.end()) return f->second.claim->offsets();
    if (auto sp = s->second.seeded.find(ftext); sp != s->second.seeded.end()) {
      const auto& x = sp->second;
      return transfer::CommittedOffsets{x.committed_offset, x.committed_sealed_offset, x.committed_blocks,
                                        x.block_size};
    }
    return std::nullopt;
  });
}

// Derives the block size from the file's length, taking all n blocks as full. A 3145728-byte file
// with n = 3 gives blocks of 1048576, a committed offset of 3145728, and a sealed offset larger by
// three frame overheads.
Status ServerState::seed_partial_file(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                                      const std::filesystem::path& path, std::uint64_t n) {
  // Must come first: n is the divisor below.
  if (n == 0) return fail(ErrorKind::InvalidArgument, "committed_blocks must be > 0");
  std::error_code ec;
  const auto len = std::filesystem::file_size(path, ec);
  if (ec) return fail(ErrorKind::InvalidArgument, fmt::format("seed partial file: {}", ec.message()));
  // 10 bytes with n = 3 leave a remainder of 1 and are refused, since no whole block size fits.
  if (len == 0 || len % n != 0) {
    return fail(ErrorKind::InvalidArgument, "seed partial length must be a positive multiple of committed_blocks");
  }
  const std::uint64_t b = len / n;
  // This bound also lets the block size be narrowed to 32 bits below without loss.
  if (b > kMaxBlockSize) return fail(ErrorKind::InvalidArgument, "seed partial block size above 4194304");
  tables_.with([&](ServerTables& t) {
    auto& s = t.sessions[session_text_of(sid)];
    s.seeded[file_text_of(fid)] =
        SeededPartial{path, n, len, n * (b + transfer::kFrameOverhead), static_cast<std::uint32_t>(b)};
  });
  return {};
}

void ServerState::mark_torn_down() {
  tables_.with([](ServerTables& t) { t.status = 2; });
}

void ServerState::enter_pipeline(transfer::OrderedBlockPipeline& pipe) {
  std::lock_guard l(pipelines_mu_);
  // The flag and the list share one mutex, so a pipeline is either listed when close_pipelines
  // runs or sees the flag here; none slips between.
  if (pipelines_closed_) pipe.close();
  pipelines_.push_back(&pipe);
}

// The list holds raw pointers, so a pipeline must leave before it is destroyed.
void ServerState::leave_pipeline(transfer::OrderedBlockPipeline& pipe) {
  std::lock_guard l(pipelines_mu_);
  std::erase(pipelines_, &pipe);
}

void ServerState::close_pipelines() {
  // Under the lock: a stream that ends meanwhile waits here before its
  // pipeline goes.
  std::lock_guard l(pipelines_mu_);
  pipelines_closed_ = true;
  for (auto* pipe : pipelines_) pipe->close();
}

void ServerState::deliver(PendingEvents pending, const std::shared_ptr<std::mutex>& delivery) {
  if (pending.events.empty()) return;
  std::vector<ports::UploadCompleted> finished;
  // Moves completions out and keeps the rest in order. Progress A, Completed A, Progress B becomes
  // both progress events now and Completed A after its sync.
  std::erase_if(pending.events, [&](ports::UploadEvent& e) {
    auto* done = std::get_if<ports::UploadCompleted>(&e);
    if (done == nullptr) return false;
    finished.push_back(std::move(*done));
    return true;
  });
  hand_to_sink(pending);
  for (auto& done : finished) complete_when_synced(pending.session_text, std::move(done), delivery);
}

void ServerState::complete_when_synced(const std::string& session_text, ports::UploadCompleted done,
                                       const std::shared_ptr<std::mutex>& delivery) {
  // Copied before done moves into the callback, so the path does not depend on the order in which
  // the arguments are evaluated.
  std::filesystem::path path = done.partial_path;
  // The weak reference keeps a queued sync from prolonging the state's life; if the state is gone,
  // the completion is dropped. The captured delivery pointer keeps the mutex alive even if the
  // session is erased.
  syncer_.sync_then(std::move(path), [weak = weak_from_this(), session_text, done = std::move(done),
                                      delivery](Status synced) mutable {
    auto self = weak.lock();
    if (!self) return;
    PendingEvents pending{session_text, {}, {}};
    if (synced) {
      pending.events.emplace_back(std::move(done));
    } else {
      pending.events.emplace_back(upload_failed_of(done.session_id, done.file_id, synced.error()));
    }
    // deliver's caller holds this same non-recursive mutex, so the callback must not run inside
    // sync_then on that thread.
    std::lock_guard order(*delivery);
    self->hand_to_sink(pending);
  });
}

void ServerState::hand_to_sink(const PendingEvents& pending) {
  if (pending.events.empty()) return;
  const bool any_progress = std::any_of(pending.events.begin(), pending.events.end(), [](const auto& e) {
    return std::holds_alternative<ports::UploadProgress>(e);
  });
  std::shared_ptr<ports::UploadSink> sink;
  std::shared_ptr<ports::PeerAddressWatcher> watcher;
  // References are copied under the lock and called after it, so a sink or watcher replaced
  // meanwhile stays alive for this call.
  tables_.with([&](ServerTables& t) {
    if (auto s = t.sinks.find(pending.session_text); s != t.sinks.end()) sink = s->second;
    if (auto w = t.watchers.find(pending.session_text); w != t.watchers.end()) watcher = w->second;
  });
  if (sink) {
    for (const auto& e : pending.events) sink->on_event(e);
  }
  // The watcher hears of an address only when the batch holds progress, so a lone failure or
  // completion does not reach it.
  if (!any_progress || !watcher || pending.peer_ip.empty() || !*watcher) return;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(pending.peer_ip, ec);
  if (ec) return;
  // A true result means the watcher is finished and can be removed; false keeps it for the next
  // progress.
  if ((*watcher)(ip)) {
    tables_.with([&](ServerTables& t) {
      auto w = t.watchers.find(pending.session_text);
      // The watcher ran without the lock and may have been replaced meanwhile; comparing pointers
      // keeps the new one from being erased.
      if (w != t.watchers.end() && w->second == watcher) t.watchers.erase(w);
    });
  }
}

}  // namespace qv::lan
