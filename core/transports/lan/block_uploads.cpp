// Committing uploaded blocks: the one-body upload and the stream route's
// steps, each block under its file's claim, events delivered in order.
#include "core/transports/lan/server_state_internal.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"

namespace qv::lan {
namespace {

// Shared by the one-body upload and the stream admission, so both routes judge a token the same
// way.
bool bu_token_equal(std::string_view a, std::string_view b) {
  return crypto::equal_ct(crypto::as_bytes(a), crypto::as_bytes(b));
}

ports::UploadProgress bu_progress(const transfer::SessionIdBytes& sid, const UploadFile& f,
                                  const transfer::CommittedOffsets& o) {
  return {sid, f.meta.file_id, o, f.partial_path};
}

transfer::SessionIdBytes bu_sid_of(const std::string& text) {
  transfer::SessionIdBytes sid{};
  crypto::hex_decode_into(text, sid);
  return sid;
}

}  // namespace

// Works in three stages, each under its own lock: look up the file and check the token under the
// tables lock, commit the blocks under the claim's io lock, then deliver the events under the
// session's delivery lock. The tables lock is released before io is taken, so disk work on one
// file does not hold up requests for others.
std::expected<void, std::string> ServerState::upload_frames(const transfer::SessionIdBytes& sid,
                                                            const transfer::FileId& fid, std::string_view token,
                                                            std::uint64_t offset, crypto::ByteView body) {
  const std::string text = session_text_of(sid);
  const std::string ftext = file_text_of(fid);
  std::shared_ptr<FileClaim> claim;
  std::shared_ptr<std::mutex> delivery;
  UploadFile view;
  // Copies out what the later stages need. The shared pointers keep the claim and the delivery
  // lock alive even if the session is removed from the tables right after this.
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<std::string> {
    auto s = t.sessions.find(text);
    if (s == t.sessions.end()) return "unknown-session";
    auto f = s->second.files.find(ftext);
    if (f == s->second.files.end()) return "unknown-file";
    if (!bu_token_equal(token, f->second.token)) return "invalid-token";
    claim = f->second.claim;
    delivery = s->second.delivery;
    view.meta = f->second.meta;
    view.partial_path = f->second.partial_path;
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  std::unique_lock io(claim->io);
  // The lookup above held a different lock, so the file may have been let go in between; it has to
  // be checked again under io.
  if (!claim->partial) return std::unexpected(std::string("unknown-file"));
  auto& p = *claim->partial;
  // Yields the index of the first block to write, or nothing when the offset is not on a block
  // boundary. A rejected offset of 1000 is reported as "non-boundary-offset 1000".
  auto first = transfer::accept_resume_offset(p, offset);
  if (!first) return std::unexpected(fmt::format("non-boundary-offset {}", offset));
  auto r = transfer::commit_frames(p, *first, body);
  // Comes before the outcome is looked at, so it also runs when the body broke off after some
  // blocks were committed.
  claim->publish();
  // The two truncated outcomes have fixed codes, while Refused and Failed pass on the message from
  // the commit. Each early return releases io through the unique_lock.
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
  // The third field is the peer's address, which this route is not given.
  PendingEvents pending{text, {}, {}};
  // One progress event per snapshot, in commit order and ahead of whatever finalising adds: three
  // snapshots give three events.
  for (const auto& o : r.snapshots) pending.events.emplace_back(bu_progress(sid, view, o));
  std::optional<std::string> finalize_error;
  // A request that reaches a file already finalised skips this, so the file is not finalised
  // twice.
  if (p.complete() && !claim->finalised) {
    if (finalize_claimed(*claim, sid, view, pending.events)) {
      // Depends on finalize_claimed having appended an UploadFailed as the last event when it
      // reports an error; std::get throws if the last event is of another type.
      finalize_error = std::get<ports::UploadFailed>(pending.events.back()).message;
    }
  }
  // Delivery is locked before io is released, and this order keeps events in commit order. If
  // request A commits block 3 and B waits to commit block 4, B gets io only once A holds delivery,
  // so A's event goes out first. Releasing io first would let B overtake. With io free during the
  // delivery, the next commit can already start.
  std::lock_guard order(*delivery);
  io.unlock();
  deliver(std::move(pending), delivery);
  // A finalisation that failed is a failed upload, not a success with an event.
  if (finalize_error) return std::unexpected(std::move(*finalize_error));
  return {};
}

// Drops the status code of a refusal and keeps its text. After a success the file stays marked as
// in flight until end_stream. After a refusal end_stream must not be called: for
// "stream-in-flight" it would clear the mark of the stream that is running.
std::expected<std::uint32_t, std::string> ServerState::begin_stream(const transfer::SessionIdBytes& sid,
                                                                    const transfer::FileId& fid,
                                                                    std::string_view token, std::uint64_t offset) {
  auto g = admit_upload_stream(session_text_of(sid), file_text_of(fid), token, offset);
  if (!g) return std::unexpected(std::move(g.error().second));
  return g->block_size;
}

void ServerState::end_stream(const transfer::SessionIdBytes& sid, const transfer::FileId& fid) {
  clear_stream_in_flight(session_text_of(sid), file_text_of(fid));
}

// Does nothing when the session or file is already gone, so it may come after the session has
// ended. It goes by name and not by grant, so only the stream that holds the mark should call it.
void ServerState::clear_stream_in_flight(const std::string& session_text, const std::string& file_text) {
  tables_.with([&](ServerTables& t) {
    auto s = t.sessions.find(session_text);
    if (s == t.sessions.end()) return;
    auto f = s->second.files.find(file_text);
    if (f != s->second.files.end()) f->second.stream_in_flight = false;
  });
}

// There is one closer per file; entering another for the same file replaces the first.
void ServerState::enter_stream_closer(const std::string& session_text, const std::string& file_text,
                                      std::function<void()> close) {
  tables_.with([&](ServerTables& t) { t.stream_closers[session_text][file_text] = std::move(close); });
}

void ServerState::leave_stream_closer(const std::string& session_text, const std::string& file_text) {
  tables_.with([&](ServerTables& t) {
    auto s = t.stream_closers.find(session_text);
    if (s == t.stream_closers.end()) return;
    s->second.erase(file_text);
    // Drops the session's entry with its last closer, so finished sessions leave no empty maps
    // behind.
    if (s->second.empty()) t.stream_closers.erase(s);
  });
}

// Without a file text it closes every stream of the session, otherwise only the one named. The
// closers are copied under the lock and called after it, so one that comes back into the tables,
// for instance through leave_stream_closer, does not meet a lock held here.
void ServerState::end_streams_of(const std::string& session_text, std::optional<std::string_view> file_text) {
  std::vector<std::function<void()>> closers;
  tables_.with([&](ServerTables& t) {
    auto s = t.stream_closers.find(session_text);
    if (s == t.stream_closers.end()) return;
    for (const auto& [file, close] : s->second) {
      if (!file_text || file == *file_text) closers.push_back(close);
    }
  });
  // A stream may have left between the copy and this call, so a closer can run after its stream
  // has already finished.
  for (const auto& close : closers) close();
}

void ServerState::end_session_streams(const transfer::SessionIdBytes& sid) {
  end_streams_of(session_text_of(sid), std::nullopt);
}

void ServerState::end_file_stream(const std::string& session_text, const std::string& file_text) {
  end_streams_of(session_text, file_text);
}

// Admits in two steps: the names, the token and the in-flight mark under the tables lock, then the
// offset and the digest under the claim's io lock. Refusals carry an HTTP status: 403 for an
// unknown name or wrong token, 409 for a second stream, 400 for a bad offset and 500 when the
// digest cannot be seeded.
std::expected<StreamAdmission, std::pair<std::uint16_t, std::string>> ServerState::admit_upload_stream(
    const std::string& session_text, const std::string& file_text, std::string_view token, std::uint64_t offset) {
  using Refusal = std::pair<std::uint16_t, std::string>;
  StreamAdmission grant;
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<Refusal> {
    auto s = t.sessions.find(session_text);
    if (s == t.sessions.end()) return Refusal{403, "unknown-session"};
    auto f = s->second.files.find(file_text);
    if (f == s->second.files.end()) return Refusal{403, "unknown-file"};
    if (!bu_token_equal(token, f->second.token)) return Refusal{403, "invalid-token"};
    if (f->second.stream_in_flight) return Refusal{409, "stream-in-flight"};
    // Marked now so a second stream is refused while this one arms.
    f->second.stream_in_flight = true;
    // The claim pointer also serves as the grant's identity: find_granted_file compares it on each
    // later call.
    grant.claim = f->second.claim;
    grant.session_id = bu_sid_of(session_text);
    grant.file_id = f->second.meta.file_id;
    grant.total_blocks = f->second.meta.block_hashes.size();
    grant.block_size = transfer::effective_block_size(f->second.meta.block_size);
    return std::nullopt;
  });
  if (refused) return std::unexpected(std::move(*refused));
  // Holds a refusal from the second step until io is released, because undoing the mark takes the
  // tables lock and the two are not held together. The digest is seeded only after the offset has
  // been accepted.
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
    // The first step has already set the mark; if it stayed, each later try for this file would be
    // refused with 409.
    clear_stream_in_flight(session_text, file_text);
    return std::unexpected(std::move(*late));
  }
  return grant;
}

// Looks the file up again for each frame and for the end of the stream. A file registered anew
// under the same session and file text has another claim, so an old grant does not match it and
// gets false.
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
  // Indexes start at 0: with 4 blocks in total, index 3 is the last, since 3 + 1 == 4.
  const bool last = index + 1 == grant.total_blocks;
  return stream_commit(
      session_text, file_text, grant,
      [&](transfer::PartialFile& p) { return transfer::open_sealed_block(p, index, frame, last); }, peer_ip);
}

// Takes a block that was opened before this call. `opened` may hold an error; it is handed on as
// it is, so a failed open takes the same path through stream_commit as a failed write.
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

// The clone is made under io, so the caller can use it without the lock while commits go on.
std::optional<transfer::PartialFileSpec> ServerState::granted_spec(const StreamAdmission& grant) {
  std::lock_guard io(grant.claim->io);
  if (!grant.claim->partial) return std::nullopt;
  return grant.claim->partial->spec().clone();
}

// Returns none both when the claim has no file and when the write-ahead could not be set up; the
// caller cannot tell the two apart.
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
  // A claim without its file let it go when the session ended: the file is
  // parked or taken over, and no longer this stream's to cut.
  if (grant.claim->finalised || !grant.claim->partial) return;
  // The count is read under io, so a block committed after the caller took its own count is not
  // cut away.
  committed_through = grant.claim->partial->committed_blocks();
  // Only stale bytes stay when the cut fails; the next commit overwrites them.
  (void)ahead.cut_back(committed_through);
}

// Common path of both frame routes, which differ only in the commit function they pass. That
// function runs under the claim's io lock and before this call returns, so its captured references
// stay valid. None means the frame was accepted.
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
  // Kept to see whether the commit moved the file forward. Going from 4 to 5 blocks sends a
  // progress event; a commit that succeeds but stays at 4 sends none.
  const auto before = p.committed_blocks();
  auto st = commit(p);
  grant.claim->publish();
  PendingEvents pending{session_text, {}, peer_ip};
  std::optional<std::pair<std::uint16_t, std::string>> out;
  if (st) {
    if (p.committed_blocks() > before) pending.events.emplace_back(bu_progress(grant.session_id, view, p.offsets()));
  } else {
    // A failure is reported twice from the same error: as an event to the listeners and as a 500
    // with its code to the peer.
    pending.events.emplace_back(upload_failed_of(grant.session_id, grant.file_id, st.error()));
    out = std::pair<std::uint16_t, std::string>{500, std::string(ingest_code_of(st.error()))};
  }
  // Same hand-over as in upload_frames: delivery is taken while io is still held, so events leave
  // in commit order.
  std::lock_guard order(*delivery);
  io.unlock();
  deliver(std::move(pending), delivery);
  return out;
}

// Finalises the file if all its blocks are there. A stream that ends early, say after 7 of 10
// blocks, also returns none, and the file stays unfinalised. The in-flight mark is not touched
// here; clear_stream_in_flight removes it.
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
    // Finalising adds its own events to the pending list, so they are delivered below even when it
    // fails and a 500 is returned.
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
