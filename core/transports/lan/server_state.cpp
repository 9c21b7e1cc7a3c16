#include "core/transports/lan/server_state_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/posix/unique_fd.h"
#include "core/transports/lan/data_plane_bounds.h"

namespace qv::lan {
namespace {

constexpr std::string_view kSsLogTarget = "qv::wire::lan";

std::string ss_file_text(const transfer::FileId& fid) { return crypto::hex_lower(fid); }

bool ss_token_equal(std::string_view a, std::string_view b) {
  return crypto::equal_ct(crypto::as_bytes(a), crypto::as_bytes(b));
}

ports::UploadProgress ss_progress(const transfer::SessionIdBytes& sid, const UploadFile& f,
                                  const transfer::CommittedOffsets& o) {
  return {sid, f.meta.file_id, o, f.partial_path};
}

transfer::SessionIdBytes ss_sid_of(const std::string& text) {
  transfer::SessionIdBytes sid{};
  crypto::hex_decode_into(text, sid);
  return sid;
}

}  // namespace

std::string session_text_of(const transfer::SessionIdBytes& sid) { return crypto::hex_lower(sid); }

std::string_view ingest_code_of(const QvError& e) {
  return e.kind == ErrorKind::VerificationFailed ? "verification-failed" : "ingest-io";
}

ports::UploadFailed upload_failed_of(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                                     const QvError& e) {
  return {sid, fid, e.kind == ErrorKind::VerificationFailed ? e.text : format_qv_error(e), e};
}

std::optional<QvError> finalize_claimed(FileClaim& claim, const transfer::SessionIdBytes& sid, const UploadFile& view,
                                        std::vector<ports::UploadEvent>& events) {
  auto st = transfer::finalize_block_stream(*claim.partial);
  if (!st) {
    events.emplace_back(upload_failed_of(sid, view.meta.file_id, st.error()));
    return std::move(st.error());
  }
  claim.finalised = true;
  events.emplace_back(ports::UploadCompleted{sid, view.meta.file_id, view.partial_path, view.meta.file_name});
  return std::nullopt;
}

void delete_paths(const DoomedPaths& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
  }
}

std::optional<ResumeRecord> resume_record_of(const UploadFile& file) {
  if (!file.claim) return std::nullopt;
  auto o = file.claim->offsets();
  bool finalised = false;
  {
    // finalised is written under the claim; a racing read only errs towards
    // "not resumable" a moment late, which the take-over re-checks.
    std::unique_lock lock(file.claim->io, std::try_to_lock);
    if (lock.owns_lock()) finalised = file.claim->finalised;
  }
  if (o.committed_block_index == 0 || finalised) return std::nullopt;
  return ResumeRecord{file.partial_path, o.committed_block_index, o.committed_offset, o.committed_sealed_offset,
                      file.meta.block_size};
}

void prune_retained(ServerTables& t, std::uint64_t now_ms, DoomedPaths& doomed) {
  std::deque<RetainedPartial> kept;
  for (auto& e : t.retained) {
    const std::uint64_t age = now_ms > e.parked_at_ms ? now_ms - e.parked_at_ms : 0;
    if (age < kRetainedMaxAgeMs) {
      kept.push_back(std::move(e));
    } else {
      doomed.push_back(e.record.partial_path);
    }
  }
  t.retained = std::move(kept);
}

void park_retained(ServerTables& t, std::string owner, std::string file_id, ResumeRecord record,
                   std::uint64_t now_ms, DoomedPaths& doomed) {
  prune_retained(t, now_ms, doomed);
  std::erase_if(t.retained, [&](const RetainedPartial& e) {
    if (e.owner == owner && e.file_id == file_id) {
      if (e.record.partial_path != record.partial_path) doomed.push_back(e.record.partial_path);
      return true;
    }
    return false;
  });
  t.retained.push_back({std::move(owner), std::move(file_id), std::move(record), now_ms});
  while (t.retained.size() > kRetainedMax) {
    doomed.push_back(t.retained.front().record.partial_path);
    t.retained.pop_front();
  }
}

std::optional<Resumable> find_resumable_partial(ServerTables& t, const std::string& session_text,
                                                const std::string& file_id_text, std::uint64_t now_ms,
                                                DoomedPaths& doomed) {
  auto it = t.sessions.find(session_text);
  if (it == t.sessions.end() || !it->second.owner) return std::nullopt;
  const std::string owner = *it->second.owner;
  prune_retained(t, now_ms, doomed);
  for (auto r = t.retained.begin(); r != t.retained.end(); ++r) {
    if (r->owner == owner && r->file_id == file_id_text) {
      Resumable out{std::move(r->record), true, nullptr};
      t.retained.erase(r);
      return out;
    }
  }
  for (auto& [text, s] : t.sessions) {
    if (text == session_text || !s.owner || *s.owner != owner) continue;
    auto f = s.files.find(file_id_text);
    if (f == s.files.end() || !resume_record_of(f->second)) continue;
    UploadFile taken = std::move(f->second);
    s.files.erase(f);
    auto rec = resume_record_of(taken);
    if (!rec) return std::nullopt;
    return Resumable{std::move(*rec), false, taken.claim};
  }
  return std::nullopt;
}

void settle_unheld_file(ServerTables& t, const SessionEnding& end, const std::string& file_id, const UploadFile& file,
                        std::uint64_t now_ms, DoomedPaths& doomed) {
  if (end.keep && end.owner) {
    if (auto rec = resume_record_of(file)) {
      park_retained(t, *end.owner, file_id, std::move(*rec), now_ms, doomed);
      return;
    }
  }
  doomed.push_back(file.partial_path);
}

std::optional<ScratchProblem> ensure_private_scratch(const std::filesystem::path& dir) {
  auto problem = [&](bool unsafe, std::string_view why) {
    return ScratchProblem{unsafe, fmt::format("scratch dir {}: {}", dir.string(), why)};
  };
  // Never through a link: the folder itself must be ours.
  auto open_dir = [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); };
  int raw = open_dir();
  if (raw < 0 && errno == ENOENT) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return problem(false, ec.message());
    // Private from its first moment: the mode is given at creation, not
    // set afterwards.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return problem(false, std::strerror(errno));
    raw = open_dir();
  }
  if (raw < 0) {
    const int err = errno;
    if (err == ELOOP) return problem(true, "a link, not a folder");
    if (err == ENOTDIR) return problem(true, "not a folder");
    return problem(false, std::strerror(err));
  }
  platform::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return problem(true, std::strerror(errno));
  if (st.st_uid != ::geteuid()) return problem(true, "owned by another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) {
    return problem(true, fmt::format("open to other users and cannot be closed: {}", std::strerror(errno)));
  }
  return std::nullopt;
}

std::optional<transfer::PartialFile> open_prepared_partial(transfer::PartialFileSpec spec,
                                                           std::optional<Resumable>& resumable) {
  if (resumable && transfer::effective_block_size(resumable->record.block_size) ==
                       transfer::effective_block_size(spec.block_size)) {
    if (resumable->taken_claim) {
      // Waits for the file's running I/O in its old session, then closes it there.
      std::lock_guard wait_io(resumable->taken_claim->io);
      resumable->taken_claim->partial.reset();
    }
    std::error_code ec;
    std::filesystem::rename(resumable->record.partial_path, spec.path, ec);
    if (!ec) std::filesystem::resize_file(spec.path, resumable->record.committed_offset, ec);
    if (!ec) {
      auto again = spec.clone();
      again.already_committed_blocks = resumable->record.committed_blocks;
      auto p = transfer::open_partial_file(std::move(again));
      if (p && transfer::rehash_committed_blocks(*p)) return std::move(*p);
    }
  }
  auto p = transfer::open_partial_file(std::move(spec));
  if (!p) {
    if (p.error().kind == ErrorKind::Io) {
      log::warn(kSsLogTarget, fmt::format("prepare refused: the partial file could not be opened: {}", p.error().text));
    }
    return std::nullopt;
  }
  return std::move(*p);
}

ServerState::ServerState(std::filesystem::path scratch, crypto::SecretBytes default_key, const Clock& clock)
    : tables_("server lock"), clock_(clock) {
  tables_.with([&](ServerTables& t) {
    t.scratch = std::move(scratch);
    t.default_key = std::move(default_key);
  });
}

const crypto::SecretBytes* ServerState::session_key(ServerTables& t, const std::string& session_text) {
  auto k = t.transfer_keys.find(session_text);
  return k == t.transfer_keys.end() ? nullptr : &k->second;
}

std::optional<std::filesystem::path> ServerState::prepare_scratch() {
  auto [scratch, status] = tables_.with([](ServerTables& t) { return std::pair{t.scratch, t.status}; });
  // A torn-down server's folder is gone for good.
  if (status == 2) return scratch;
  auto problem = ensure_private_scratch(scratch);
  if (!problem) return scratch;
  if (problem->unsafe) {
    log::warn(kSsLogTarget, fmt::format("prepare refused: the receiver's scratch dir is not this user's alone: {}",
                                        problem->why));
    return std::nullopt;
  }
  log::warn(kSsLogTarget, fmt::format("the receiver's scratch dir could not be re-created: {}", problem->why));
  return scratch;
}

PrepareLaneHold::PrepareLaneHold(ServerState& state, const std::string& session_text)
    : state_(state), session_text_(session_text) {
  lane_ = state_.tables_.with([&](ServerTables& t) {
    auto& slot = t.lanes[session_text_];
    if (!slot) slot = std::make_shared<PrepareLane>();
    return slot;
  });
  order_ = std::unique_lock(lane_->order, std::try_to_lock);
  if (!order_.owns_lock()) {
    if (state_.prepare_step_hook) state_.prepare_step_hook(ServerState::PrepareStep::WaitsForLane);
    order_.lock();
  }
}

PrepareLaneHold::~PrepareLaneHold() {
  state_.tables_.with([&](ServerTables& t) {
    // Copies are only made under the server lock: two are the table's and
    // this one, so nobody waits for the lane.
    auto it = t.lanes.find(session_text_);
    if (it != t.lanes.end() && it->second == lane_ && lane_.use_count() == 2) t.lanes.erase(it);
  });
  order_.unlock();
}

std::optional<std::string> ServerState::entry_refusal(ServerTables& t, const PrepareLane& lane,
                                                      const std::string& session_text,
                                                      const crypto::ByteArray<32>& eph) {
  if (lane.ended || session_key(t, session_text) == nullptr) return "unknown-session";
  auto s = t.sessions.find(session_text);
  if (s != t.sessions.end() && s->second.ephemeral_key && *s->second.ephemeral_key != eph) return "eph-mismatch";
  return std::nullopt;
}

void ServerState::settle_made(ServerTables& t, const PrepareLane& lane, const std::string& session_text,
                              std::vector<std::pair<std::string, UploadFile>>& made, DoomedPaths& doomed) {
  // A session that ended meanwhile decides as its end did. Otherwise what
  // was taken over stays for a later prepare, as if the session had ended
  // keeping its partial files; fresh files have nothing to keep.
  SessionEnding end{true, std::nullopt};
  if (lane.ended) {
    end = *lane.ended;
  } else if (auto s = t.sessions.find(session_text); s != t.sessions.end()) {
    end.owner = s->second.owner;
  }
  // The later of two files of one id is the one an entry would have kept;
  // both sit at the same partial path.
  std::map<std::string, const UploadFile*> last;
  for (const auto& [fid, f] : made) last[fid] = &f;
  const auto now = clock_.unix_ms();
  for (const auto& [fid, f] : last) settle_unheld_file(t, end, fid, *f, now, doomed);
}

void ServerState::register_session(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph) {
  tables_.with([&](ServerTables& t) { t.sessions[session_text_of(sid)].ephemeral_key = eph; });
}

void ServerState::set_event_sink(const transfer::SessionIdBytes& sid, std::shared_ptr<ports::UploadSink> sink) {
  std::shared_ptr<ports::UploadSink> old;
  tables_.with([&](ServerTables& t) {
    auto& slot = t.sinks[session_text_of(sid)];
    old = std::exchange(slot, std::move(sink));
  });
}

void ServerState::clear_event_sink(const transfer::SessionIdBytes& sid) {
  std::shared_ptr<ports::UploadSink> old;
  tables_.with([&](ServerTables& t) {
    auto it = t.sinks.find(session_text_of(sid));
    if (it != t.sinks.end()) {
      old = std::move(it->second);
      t.sinks.erase(it);
    }
  });
}

void ServerState::end_session(const transfer::SessionIdBytes& sid, bool keep) {
  const std::string text = session_text_of(sid);
  std::shared_ptr<ports::UploadSink> sink;
  std::shared_ptr<ports::PeerAddressWatcher> watcher;
  DoomedPaths doomed;
  std::vector<std::shared_ptr<FileClaim>> claims;
  tables_.with([&](ServerTables& t) {
    t.transfer_keys.erase(text);  // SecretBytes wipes itself
    if (auto s = t.sinks.find(text); s != t.sinks.end()) {
      sink = std::move(s->second);
      t.sinks.erase(s);
    }
    if (auto w = t.watchers.find(text); w != t.watchers.end()) {
      watcher = std::move(w->second);
      t.watchers.erase(w);
    }
    auto it = t.sessions.find(text);
    const SessionEnding end{keep, it == t.sessions.end() ? std::nullopt : it->second.owner};
    // A prepare still at work settles the files it has not entered yet as
    // this end settles the others.
    if (auto lane = t.lanes.find(text); lane != t.lanes.end()) {
      lane->second->ended = end;
      t.lanes.erase(lane);
    }
    if (it == t.sessions.end()) return;
    DataSession s = std::move(it->second);
    t.sessions.erase(it);
    const auto now = clock_.unix_ms();
    for (auto& [fid, f] : s.files) {
      claims.push_back(f.claim);
      settle_unheld_file(t, end, fid, f, now, doomed);
    }
  });
  delete_paths(doomed);
}

void ServerState::set_session_owner(const transfer::SessionIdBytes& sid, std::string owner) {
  tables_.with([&](ServerTables& t) { t.sessions[session_text_of(sid)].owner = std::move(owner); });
}

void ServerState::set_peer_address_watcher(const transfer::SessionIdBytes& sid, ports::PeerAddressWatcher watcher) {
  std::shared_ptr<ports::PeerAddressWatcher> old;
  auto next = std::make_shared<ports::PeerAddressWatcher>(std::move(watcher));
  tables_.with([&](ServerTables& t) { old = std::exchange(t.watchers[session_text_of(sid)], std::move(next)); });
}

void ServerState::set_default_transfer_key(crypto::KeyView key) {
  tables_.with([&](ServerTables& t) { t.default_key = crypto::SecretBytes::copy_of(key); });
}

void ServerState::set_transfer_key(const transfer::SessionIdBytes& sid, crypto::KeyView key) {
  tables_.with([&](ServerTables& t) { t.transfer_keys[session_text_of(sid)] = crypto::SecretBytes::copy_of(key); });
}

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
    const auto ftext = ss_file_text(fid);
    if (auto f = s->second.files.find(ftext); f != s->second.files.end()) return f->second.claim->offsets();
    if (auto sp = s->second.seeded.find(ftext); sp != s->second.seeded.end()) {
      const auto& x = sp->second;
      return transfer::CommittedOffsets{x.committed_offset, x.committed_sealed_offset, x.committed_blocks,
                                        x.block_size};
    }
    return std::nullopt;
  });
}

Status ServerState::seed_partial_file(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                                      const std::filesystem::path& path, std::uint64_t n) {
  if (n == 0) return fail(ErrorKind::InvalidArgument, "committed_blocks must be > 0");
  std::error_code ec;
  const auto len = std::filesystem::file_size(path, ec);
  if (ec) return fail(ErrorKind::InvalidArgument, fmt::format("seed partial file: {}", ec.message()));
  if (len == 0 || len % n != 0) {
    return fail(ErrorKind::InvalidArgument, "seed partial length must be a positive multiple of committed_blocks");
  }
  const std::uint64_t b = len / n;
  if (b > kMaxBlockSize) return fail(ErrorKind::InvalidArgument, "seed partial block size above 4194304");
  tables_.with([&](ServerTables& t) {
    auto& s = t.sessions[session_text_of(sid)];
    s.seeded[ss_file_text(fid)] =
        SeededPartial{path, n, len, n * (b + transfer::kFrameOverhead), static_cast<std::uint32_t>(b)};
  });
  return {};
}

void ServerState::end_stream(const transfer::SessionIdBytes& sid, const transfer::FileId& fid) {
  clear_stream_in_flight(session_text_of(sid), ss_file_text(fid));
}

void ServerState::clear_stream_in_flight(const std::string& session_text, const std::string& file_text) {
  tables_.with([&](ServerTables& t) {
    auto s = t.sessions.find(session_text);
    if (s == t.sessions.end()) return;
    auto f = s->second.files.find(file_text);
    if (f != s->second.files.end()) f->second.stream_in_flight = false;
  });
}

void ServerState::mark_torn_down() {
  tables_.with([](ServerTables& t) { t.status = 2; });
}

void ServerState::sweep_retained() {
  DoomedPaths doomed;
  tables_.with([&](ServerTables& t) { prune_retained(t, clock_.unix_ms(), doomed); });
  delete_paths(doomed);
}

void ServerState::deliver(PendingEvents pending, const std::shared_ptr<std::mutex>& delivery) {
  if (pending.events.empty()) return;
  const bool any_progress = std::any_of(pending.events.begin(), pending.events.end(), [](const auto& e) {
    return std::holds_alternative<ports::UploadProgress>(e);
  });
  std::shared_ptr<ports::UploadSink> sink;
  std::shared_ptr<ports::PeerAddressWatcher> watcher;
  tables_.with([&](ServerTables& t) {
    if (auto s = t.sinks.find(pending.session_text); s != t.sinks.end()) sink = s->second;
    if (auto w = t.watchers.find(pending.session_text); w != t.watchers.end()) watcher = w->second;
  });
  if (sink) {
    for (const auto& e : pending.events) sink->on_event(e);
  }
  (void)delivery;
  if (!any_progress || !watcher || pending.peer_ip.empty() || !*watcher) return;
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(pending.peer_ip, ec);
  if (ec) return;
  if ((*watcher)(ip)) {
    tables_.with([&](ServerTables& t) {
      auto w = t.watchers.find(pending.session_text);
      if (w != t.watchers.end() && w->second == watcher) t.watchers.erase(w);
    });
  }
}

Result<std::string> ServerState::prepare_file(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph,
                                              const transfer::FileMeta& f) {
  const std::string text = session_text_of(sid);
  const std::string ftext = ss_file_text(f.file_id);
  auto bad = [](std::string_view code) { return fail(ErrorKind::InvalidArgument, std::string(code)); };
  PrepareLaneHold lane(*this, text);
  // Checks under the lock; the disk work outside it, then the entry, which
  // checks again that the session is still the one the checks saw.
  crypto::SecretBytes key;
  auto early = tables_.with([&](ServerTables& t) -> std::optional<Result<std::string>> {
    auto s = t.sessions.find(text);
    if (s != t.sessions.end()) {
      if (s->second.ephemeral_key && *s->second.ephemeral_key != eph) return bad("eph-mismatch");
      if (auto have = s->second.files.find(ftext); have != s->second.files.end()) return have->second.token;
    }
    const auto* k = session_key(t, text);
    if (k == nullptr) return bad("unknown-session");
    key = k->clone();
    if (transfer::merkle_root_of(f.block_hashes) != f.merkle_root) return bad("merkle-mismatch");
    if (f.block_size > kMaxBlockSize) return bad("block-size");
    if (!transfer::block_count_for(f.size, f.block_size) ||
        transfer::block_count_for(f.size, f.block_size) != f.block_hashes.size()) {
      return bad("bad-size");
    }
    return std::nullopt;
  });
  if (early) return std::move(*early);
  const auto scratch = prepare_scratch();
  if (!scratch) return bad("engine");
  const std::string token = crypto::hex_lower(crypto::random_array<16>());
  const auto path = *scratch / fmt::format("{}.{}.part", text, ftext);
  DoomedPaths doomed;
  auto resumable = tables_.with(
      [&](ServerTables& t) { return find_resumable_partial(t, text, ftext, clock_.unix_ms(), doomed); });
  delete_paths(doomed);
  doomed.clear();
  transfer::PartialFileSpec spec;
  spec.block_hashes = f.block_hashes;
  spec.path = path;
  spec.session_id = sid;
  spec.file_id = f.file_id;
  spec.transfer_key = key.clone();
  spec.sha256 = f.sha256;
  spec.block_size = f.block_size;
  spec.size = f.size;
  auto partial = open_prepared_partial(std::move(spec), resumable);
  if (!partial) return bad("engine");
  auto claim = std::make_shared<FileClaim>();
  claim->partial = std::move(*partial);
  claim->publish();
  std::vector<std::pair<std::string, UploadFile>> made;
  made.emplace_back(ftext, UploadFile{claim, token, f, path, false});
  if (prepare_step_hook) prepare_step_hook(PrepareStep::BeforeEntry);
  auto entered = tables_.with([&](ServerTables& t) -> Result<std::string> {
    if (auto refusal = entry_refusal(t, lane.lane(), text, eph)) {
      settle_made(t, lane.lane(), text, made, doomed);
      return bad(*refusal);
    }
    auto& s = t.sessions[text];
    if (!s.ephemeral_key) s.ephemeral_key = eph;
    s.files[ftext] = std::move(made.front().second);
    return token;
  });
  delete_paths(doomed);
  return entered;
}

std::expected<void, std::string> ServerState::upload_frames(const transfer::SessionIdBytes& sid,
                                                            const transfer::FileId& fid, std::string_view token,
                                                            std::uint64_t offset, crypto::ByteView body) {
  const std::string text = session_text_of(sid);
  const std::string ftext = ss_file_text(fid);
  std::shared_ptr<FileClaim> claim;
  std::shared_ptr<std::mutex> delivery;
  UploadFile view;
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<std::string> {
    auto s = t.sessions.find(text);
    if (s == t.sessions.end()) return "unknown-session";
    auto f = s->second.files.find(ftext);
    if (f == s->second.files.end()) return "unknown-file";
    if (!ss_token_equal(token, f->second.token)) return "invalid-token";
    claim = f->second.claim;
    delivery = s->second.delivery;
    view.meta = f->second.meta;
    view.partial_path = f->second.partial_path;
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  std::unique_lock io(claim->io);
  if (!claim->partial) return std::unexpected(std::string("unknown-file"));
  auto& p = *claim->partial;
  auto first = transfer::accept_resume_offset(p, offset);
  if (!first) return std::unexpected(fmt::format("non-boundary-offset {}", offset));
  auto r = transfer::commit_frames(p, *first, body);
  claim->publish();
  switch (r.outcome) {
    case transfer::CommitOutcome::Complete:
      break;
    case transfer::CommitOutcome::TruncatedHeader:
      return std::unexpected(std::string("truncated-frame-header"));
    case transfer::CommitOutcome::TruncatedBody:
      return std::unexpected(std::string("truncated-frame-body"));
    case transfer::CommitOutcome::Refused:
    case transfer::CommitOutcome::Failed:
      return std::unexpected(std::move(r.message));
  }
  PendingEvents pending{text, {}, {}};
  for (const auto& o : r.snapshots) pending.events.emplace_back(ss_progress(sid, view, o));
  std::optional<std::string> finalize_error;
  if (p.complete() && !claim->finalised) {
    if (finalize_claimed(*claim, sid, view, pending.events)) {
      finalize_error = std::get<ports::UploadFailed>(pending.events.back()).message;
    }
  }
  std::lock_guard order(*delivery);
  io.unlock();
  deliver(std::move(pending), delivery);
  // A finalisation that failed is a failed upload, not a success with an event.
  if (finalize_error) return std::unexpected(std::move(*finalize_error));
  return {};
}

std::expected<std::uint32_t, std::string> ServerState::begin_stream(const transfer::SessionIdBytes& sid,
                                                                    const transfer::FileId& fid,
                                                                    std::string_view token, std::uint64_t offset) {
  auto g = admit_upload_stream(session_text_of(sid), ss_file_text(fid), token, offset);
  if (!g) return std::unexpected(std::move(g.error().second));
  return g->block_size;
}

std::expected<std::filesystem::path, std::string> ServerState::finalize_file(const transfer::SessionIdBytes& sid,
                                                                             const transfer::FileId& fid) {
  std::shared_ptr<FileClaim> claim;
  std::filesystem::path path;
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<std::string> {
    auto s = t.sessions.find(session_text_of(sid));
    if (s == t.sessions.end()) return "unknown-session";
    auto f = s->second.files.find(ss_file_text(fid));
    if (f == s->second.files.end()) return "unknown-file";
    claim = f->second.claim;
    path = f->second.partial_path;
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  std::lock_guard io(claim->io);
  if (!claim->partial) return std::unexpected(std::string("unknown-file"));
  auto st = transfer::finalize_block_stream(*claim->partial);
  if (!st) return std::unexpected(format_qv_error(st.error()));
  claim->finalised = true;
  return path;
}

std::expected<StreamAdmission, std::pair<std::uint16_t, std::string>> ServerState::admit_upload_stream(
    const std::string& session_text, const std::string& file_text, std::string_view token, std::uint64_t offset) {
  using Refusal = std::pair<std::uint16_t, std::string>;
  StreamAdmission grant;
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<Refusal> {
    auto s = t.sessions.find(session_text);
    if (s == t.sessions.end()) return Refusal{403, "unknown-session"};
    auto f = s->second.files.find(file_text);
    if (f == s->second.files.end()) return Refusal{403, "unknown-file"};
    if (!ss_token_equal(token, f->second.token)) return Refusal{403, "invalid-token"};
    if (f->second.stream_in_flight) return Refusal{409, "stream-in-flight"};
    // Marked now so a second stream is refused while this one arms.
    f->second.stream_in_flight = true;
    grant.claim = f->second.claim;
    grant.session_id = ss_sid_of(session_text);
    grant.file_id = f->second.meta.file_id;
    grant.total_blocks = f->second.meta.block_hashes.size();
    grant.block_size = transfer::effective_block_size(f->second.meta.block_size);
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  std::optional<Refusal> late;
  {
    std::lock_guard io(grant.claim->io);
    if (!grant.claim->partial) {
      late = Refusal{403, "unknown-file"};
    } else if (auto first = transfer::accept_resume_offset(*grant.claim->partial, offset); !first) {
      late = Refusal{400, "non-boundary-offset"};
    } else if (!transfer::seed_stream_digest(*grant.claim->partial)) {
      late = Refusal{500, "stream-arm"};
    } else {
      grant.first_block = *first;
    }
  }
  if (late) {
    clear_stream_in_flight(session_text, file_text);
    return std::unexpected(std::move(*late));
  }
  return grant;
}

bool ServerState::find_granted_file(const std::string& session_text, const std::string& file_text,
                                    const StreamAdmission& grant, UploadFile& view,
                                    std::shared_ptr<std::mutex>& delivery) {
  return tables_.with([&](ServerTables& t) {
    auto s = t.sessions.find(session_text);
    if (s == t.sessions.end()) return false;
    auto f = s->second.files.find(file_text);
    if (f == s->second.files.end() || f->second.claim != grant.claim) return false;
    view.meta = f->second.meta;
    view.partial_path = f->second.partial_path;
    delivery = s->second.delivery;
    return true;
  });
}

std::optional<std::pair<std::uint16_t, std::string>> ServerState::stream_frame(const std::string& session_text,
                                                                               const std::string& file_text,
                                                                               const StreamAdmission& grant,
                                                                               std::uint64_t index,
                                                                               crypto::ByteView frame,
                                                                               const std::string& peer_ip) {
  const bool last = index + 1 == grant.total_blocks;
  return stream_commit(
      session_text, file_text, grant,
      [&](transfer::PartialFile& p) { return transfer::open_sealed_block(p, index, frame, last); }, peer_ip);
}

std::optional<std::pair<std::uint16_t, std::string>> ServerState::stream_opened_frame(
    const std::string& session_text, const std::string& file_text, const StreamAdmission& grant, std::uint64_t index,
    std::size_t frame_size, const Result<crypto::ByteView>& opened, bool written_ahead, const std::string& peer_ip) {
  return stream_commit(
      session_text, file_text, grant,
      [&](transfer::PartialFile& p) {
        return transfer::commit_opened_block(p, index, frame_size, opened, written_ahead);
      },
      peer_ip);
}

std::optional<transfer::PartialFileSpec> ServerState::granted_spec(const StreamAdmission& grant) {
  std::lock_guard io(grant.claim->io);
  if (!grant.claim->partial) return std::nullopt;
  return grant.claim->partial->spec().clone();
}

std::optional<transfer::BlockWriteAhead> ServerState::granted_write_ahead(const StreamAdmission& grant) {
  std::lock_guard io(grant.claim->io);
  if (!grant.claim->partial) return std::nullopt;
  auto ahead = transfer::BlockWriteAhead::of(*grant.claim->partial);
  if (!ahead) return std::nullopt;
  return std::optional<transfer::BlockWriteAhead>(std::move(*ahead));
}

void ServerState::cut_back_written_ahead(const StreamAdmission& grant, transfer::BlockWriteAhead& ahead,
                                         std::uint64_t committed_through) {
  std::lock_guard io(grant.claim->io);
  if (grant.claim->finalised) return;
  if (grant.claim->partial) committed_through = grant.claim->partial->committed_blocks();
  // Only stale bytes stay when the cut fails; the next commit overwrites them.
  (void)ahead.cut_back(committed_through);
}

std::optional<std::pair<std::uint16_t, std::string>> ServerState::stream_commit(
    const std::string& session_text, const std::string& file_text, const StreamAdmission& grant,
    const std::function<Status(transfer::PartialFile&)>& commit, const std::string& peer_ip) {
  UploadFile view;
  std::shared_ptr<std::mutex> delivery;
  if (!find_granted_file(session_text, file_text, grant, view, delivery)) {
    return std::pair<std::uint16_t, std::string>{403, "unknown-file"};
  }
  std::unique_lock io(grant.claim->io);
  if (!grant.claim->partial) return std::pair<std::uint16_t, std::string>{403, "unknown-file"};
  auto& p = *grant.claim->partial;
  const auto before = p.committed_blocks();
  auto st = commit(p);
  grant.claim->publish();
  PendingEvents pending{session_text, {}, peer_ip};
  std::optional<std::pair<std::uint16_t, std::string>> out;
  if (st) {
    if (p.committed_blocks() > before) pending.events.emplace_back(ss_progress(grant.session_id, view, p.offsets()));
  } else {
    pending.events.emplace_back(upload_failed_of(grant.session_id, grant.file_id, st.error()));
    out = std::pair<std::uint16_t, std::string>{500, std::string(ingest_code_of(st.error()))};
  }
  std::lock_guard order(*delivery);
  io.unlock();
  deliver(std::move(pending), delivery);
  return out;
}

std::optional<std::pair<std::uint16_t, std::string>> ServerState::stream_end(const std::string& session_text,
                                                                             const std::string& file_text,
                                                                             const StreamAdmission& grant,
                                                                             const std::string& peer_ip) {
  UploadFile view;
  std::shared_ptr<std::mutex> delivery;
  if (!find_granted_file(session_text, file_text, grant, view, delivery)) {
    return std::pair<std::uint16_t, std::string>{403, "unknown-file"};
  }
  std::unique_lock io(grant.claim->io);
  if (!grant.claim->partial) return std::pair<std::uint16_t, std::string>{403, "unknown-file"};
  auto& p = *grant.claim->partial;
  PendingEvents pending{session_text, {}, peer_ip};
  std::optional<std::pair<std::uint16_t, std::string>> out;
  if (p.committed_blocks() == grant.total_blocks && !grant.claim->finalised) {
    if (auto failed = finalize_claimed(*grant.claim, grant.session_id, view, pending.events)) {
      out = std::pair<std::uint16_t, std::string>{500, std::string(ingest_code_of(*failed))};
    }
  }
  std::lock_guard order(*delivery);
  io.unlock();
  deliver(std::move(pending), delivery);
  return out;
}

}  // namespace qv::lan
