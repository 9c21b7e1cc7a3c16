// The LAN data server's state: the tables behind the one "server lock", and
// the per-file claim under which a file's blocks are opened, hashed, written,
// synced and finalised, so that no table lookup or progress query waits behind
// another file's disk work. Shared by the handle, every connection task and
// the sweeper.
//
// Lock order: a session's prepare lane, then a file's claim, then the
// session's delivery lock, then the server lock; the server lock is never
// held while taking a lane or a claim. Sinks and
// watchers are called with neither the server lock nor a claim held, under the
// session's delivery lock only, so events reach a sink in production order.
#pragma once

#include <deque>
#include <filesystem>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/ports/transports/upload_sink.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/ordered_block_pipeline.h"
#include "core/transfer/partial_file.h"
#include "core/transports/lan/completion_syncer_internal.h"
#include "core/transports/lan/lan_request.h"

namespace qv::lan {

// One prepared file's disk state, behind its own claim.
struct FileClaim {
  std::mutex io;
  std::optional<transfer::PartialFile> partial;  // empty once taken over
  bool finalised = false;
  // A copy of the counters, published after every commit, for queries that
  // must not wait for the claim.
  std::mutex published_mutex;
  transfer::CommittedOffsets published;
  void publish() {
    std::lock_guard lock(published_mutex);
    if (partial) published = partial->offsets();
  }
  transfer::CommittedOffsets offsets() {
    std::lock_guard lock(published_mutex);
    return published;
  }
};

struct UploadFile {
  std::shared_ptr<FileClaim> claim;
  std::string token;
  transfer::FileMeta meta;
  std::filesystem::path partial_path;
  bool stream_in_flight = false;
};

struct SeededPartial {
  std::filesystem::path path;
  std::uint64_t committed_blocks = 0;
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint32_t block_size = 0;
};

struct DataSession {
  std::optional<std::string> owner;
  std::map<std::string, UploadFile> files;
  std::map<std::string, SeededPartial> seeded;
  std::optional<crypto::ByteArray<32>> ephemeral_key;
  bool admitted = false;
  // Serialises event delivery to the sink in production order.
  std::shared_ptr<std::mutex> delivery = std::make_shared<std::mutex>();
};

struct ResumeRecord {
  std::filesystem::path partial_path;
  std::uint64_t committed_blocks = 0;
  std::uint64_t committed_offset = 0;
  std::uint64_t committed_sealed_offset = 0;
  std::uint32_t block_size = 0;
};

struct RetainedPartial {
  std::string owner;
  std::string file_id;
  ResumeRecord record;
  std::uint64_t parked_at_ms = 0;
};

// How a session ended while a prepare of it was running: what the end would
// have done with files the prepare had not entered yet.
struct SessionEnding {
  bool keep = false;
  std::optional<std::string> owner;
};

// One session's prepares, one at a time: a prepare holds `order` from its
// look at the session's files to their entry, so two prepares of one session
// never open one partial file twice, replace each other's token, or undo each
// other's files. Taken before the server lock, never under it. The end of a
// session does not wait for it: it marks `ended` (under the server lock) and
// the prepare then settles its files as the end would have.
struct PrepareLane {
  std::mutex order;
  std::optional<SessionEnding> ended;  // under the server lock
};

struct ServerTables {
  std::filesystem::path scratch;
  // By session id text; only while a prepare of the session runs or waits.
  std::map<std::string, std::shared_ptr<PrepareLane>> lanes;
  std::deque<RetainedPartial> retained;
  std::map<std::string, DataSession> sessions;
  std::map<std::string, crypto::SecretBytes> transfer_keys;
  std::map<std::string, std::shared_ptr<ports::UploadSink>> sinks;
  std::map<std::string, std::shared_ptr<ports::PeerAddressWatcher>> watchers;
  std::map<std::string, std::shared_ptr<ports::DataPathLossWatcher>> loss_watchers;
  // By session id text, then file id text: how each stream being read is
  // ended from outside (one stream per file at a time).
  std::map<std::string, std::map<std::string, std::function<void()>>> stream_closers;
  crypto::SecretBytes default_key;
  std::uint8_t status = 0;
};

// What the retained store does with partial files it drops: deleted after the
// server lock is released.
using DoomedPaths = std::vector<std::filesystem::path>;

// The record of a live file, or nothing when it has no committed block or is
// finalised. A file whose blocks are all committed but which was never
// verified counts too: a resend then only has it verified. Takes the file's
// published counters only.
std::optional<ResumeRecord> resume_record_of(const UploadFile& file);
// Drops entries an hour old or older; their files join `doomed`.
void prune_retained(ServerTables& t, std::uint64_t now_ms, DoomedPaths& doomed);
void park_retained(ServerTables& t, std::string owner, std::string file_id, ResumeRecord record,
                   std::uint64_t now_ms, DoomedPaths& doomed);

// A partial file a new session can take over: from the retained store (true)
// or from another live session of the same owner (false), whose entry is
// removed; its claim is returned so the caller can wait for its running I/O.
struct Resumable {
  ResumeRecord record;
  bool from_retained = false;
  std::shared_ptr<FileClaim> taken_claim;
};
std::optional<Resumable> find_resumable_partial(ServerTables& t, const std::string& session_text,
                                                const std::string& file_id_text, std::uint64_t now_ms,
                                                DoomedPaths& doomed);

void delete_paths(const DoomedPaths& paths);

// A file that leaves its session (or that a prepare made and no session took):
// parked under `owner` when kept and resumable, else its partial file joins
// `doomed`.
void settle_unheld_file(ServerTables& t, const SessionEnding& end, const std::string& file_id, const UploadFile& file,
                        std::uint64_t now_ms, DoomedPaths& doomed);

// Why the scratch folder is not ready: "scratch dir {path}: {why}", and
// whether it is there but must not be received into (`unsafe`: not a folder,
// a link, another user's, open to others for good) or merely could not be made.
struct ScratchProblem {
  bool unsafe = false;
  std::string why;
};
// Makes sure the scratch folder exists and is this user's alone: created 0700
// when missing (its parents as the process's mask allows); one of ours that
// others may enter is closed to them again. Nothing when it is ready. Blocks.
std::optional<ScratchProblem> ensure_private_scratch(const std::filesystem::path& scratch);

// The "Failed" event of a block or finalisation that failed with `e`, and the
// reply code that goes with it ("verification-failed" or "ingest-io").
ports::UploadFailed upload_failed_of(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                                     const QvError& e);
std::string_view ingest_code_of(const QvError& e);

// Finalises a file whose blocks are all committed, with its claim held by the
// caller: marks it finalised and adds its Completed event, or adds its Failed
// event and gives the error. `view` names the file (its meta and path).
std::optional<QvError> finalize_claimed(FileClaim& claim, const transfer::SessionIdBytes& sid, const UploadFile& view,
                                        std::vector<ports::UploadEvent>& events);

// Opens a prepared file's partial file: the resumable one moved to
// `spec.path`, cut to its committed offset and re-hashed, when it has the
// file's block size and all of that succeeds; else a fresh one. Nothing when
// the fresh one cannot be opened (logged when the cause is I/O).
std::optional<transfer::PartialFile> open_prepared_partial(transfer::PartialFileSpec spec,
                                                           std::optional<Resumable>& resumable);

// The result of one stream admission.
struct StreamAdmission {
  transfer::SessionIdBytes session_id{};
  transfer::FileId file_id{};
  std::uint64_t first_block = 0;
  std::uint64_t total_blocks = 0;
  std::uint32_t block_size = 0;
  std::shared_ptr<FileClaim> claim;
};

// Events ready for delivery with what delivering them needs.
struct PendingEvents {
  std::string session_text;
  std::vector<ports::UploadEvent> events;
  std::string peer_ip;  // empty: the watcher is not told
};

class ServerState;

// A prepare's hold on its session's lane: taken at construction (after any
// other prepare of the session is done), given up at destruction, when the
// lane also leaves the tables unless another prepare waits for it. Takes the
// server lock itself: never construct or destroy one under it.
class PrepareLaneHold {
 public:
  PrepareLaneHold(ServerState& state, const std::string& session_text);
  ~PrepareLaneHold();
  PrepareLaneHold(const PrepareLaneHold&) = delete;
  PrepareLaneHold& operator=(const PrepareLaneHold&) = delete;
  const PrepareLane& lane() const { return *lane_; }

 private:
  ServerState& state_;
  std::string session_text_;
  std::shared_ptr<PrepareLane> lane_;
  std::unique_lock<std::mutex> order_;
};

class ServerState : public std::enable_shared_from_this<ServerState> {
 public:
  ServerState(std::filesystem::path scratch, crypto::SecretBytes default_key, const Clock& clock);

  NamedMutex<ServerTables>& tables() { return tables_; }
  const Clock& clock() const { return clock_; }

  // Where a test stops a prepare to run something beside it: when the prepare
  // finds another prepare of its session running (just before it waits for
  // it), and when its disk work is done (just before its files are entered).
  // Set before any prepare runs; empty in the product.
  enum class PrepareStep : std::uint8_t { WaitsForLane, BeforeEntry };
  std::function<void(PrepareStep)> prepare_step_hook;

  // The routes (see routes.cpp).
  LanResponse prepare_http(const LanRequest& req);
  LanResponse upload_http(const LanRequest& req);

  // The handle's operations.
  void register_session(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph);
  void set_event_sink(const transfer::SessionIdBytes& sid, std::shared_ptr<ports::UploadSink> sink);
  void clear_event_sink(const transfer::SessionIdBytes& sid);
  void end_session(const transfer::SessionIdBytes& sid, bool keep);
  void set_session_owner(const transfer::SessionIdBytes& sid, std::string owner);
  void set_peer_address_watcher(const transfer::SessionIdBytes& sid, ports::PeerAddressWatcher watcher);
  void set_data_path_loss_watcher(const transfer::SessionIdBytes& sid, ports::DataPathLossWatcher watcher);
  // A stream of the session ended on its carrier: its loss watcher is told,
  // outside the server lock.
  void note_stream_carrier_loss(const std::string& session_text, ports::LanDataLoss how, const std::string& peer_ip,
                                std::chrono::steady_clock::time_point stream_began);
  void set_default_transfer_key(crypto::KeyView key);
  void set_transfer_key(const transfer::SessionIdBytes& sid, crypto::KeyView key);
  std::optional<crypto::SecretBytes> transfer_key(const transfer::SessionIdBytes& sid);
  std::optional<transfer::CommittedOffsets> committed_offsets(const transfer::SessionIdBytes& sid,
                                                              const transfer::FileId& fid);
  Status seed_partial_file(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                           const std::filesystem::path& path, std::uint64_t committed_blocks);
  Result<std::string> prepare_file(const transfer::SessionIdBytes& sid, const crypto::ByteArray<32>& eph,
                                   const transfer::FileMeta& file);
  std::expected<void, std::string> upload_frames(const transfer::SessionIdBytes& sid, const transfer::FileId& fid,
                                                 std::string_view token, std::uint64_t offset,
                                                 crypto::ByteView body);
  std::expected<std::uint32_t, std::string> begin_stream(const transfer::SessionIdBytes& sid,
                                                         const transfer::FileId& fid, std::string_view token,
                                                         std::uint64_t offset);
  void end_stream(const transfer::SessionIdBytes& sid, const transfer::FileId& fid);
  std::expected<std::filesystem::path, std::string> finalize_file(const transfer::SessionIdBytes& sid,
                                                                  const transfer::FileId& fid);
  void mark_torn_down();
  void sweep_retained();

  // The block pipelines of the upload streams being served, for the server's
  // stop. A pipeline entered after close_pipelines() is closed at once.
  void enter_pipeline(transfer::OrderedBlockPipeline& pipe);
  void leave_pipeline(transfer::OrderedBlockPipeline& pipe);
  // Closes every stream's pipeline while the event loops still run: a
  // stream waiting for a buffer is woken on its loop then, never by a
  // buffer's return after its loop is gone. Call it off the loops' threads
  // (a woken wait resumes there, not inside this call).
  void close_pipelines();

  // The stream route's steps (block_uploads.cpp), taken by upload_stream.cpp.
  // Admission, refusing with a StreamRefusal code and its status.
  std::expected<StreamAdmission, std::pair<std::uint16_t, std::string>> admit_upload_stream(
      const std::string& session_text, const std::string& file_text, std::string_view token, std::uint64_t offset);
  // One frame of an admitted stream; nullopt on success, else (status, code).
  std::optional<std::pair<std::uint16_t, std::string>> stream_frame(const std::string& session_text,
                                                                    const std::string& file_text,
                                                                    const StreamAdmission& grant,
                                                                    std::uint64_t index, crypto::ByteView frame,
                                                                    const std::string& peer_ip);
  // A frame already opened by open_frame_in_place (on another core), committed
  // in its turn: the same outcomes as stream_frame.
  // `written_ahead`: the block is on disk already (granted_write_ahead).
  std::optional<std::pair<std::uint16_t, std::string>> stream_opened_frame(
      const std::string& session_text, const std::string& file_text, const StreamAdmission& grant,
      std::uint64_t index, std::size_t frame_size, const Result<crypto::ByteView>& opened, bool written_ahead,
      const std::string& peer_ip);
  // The spec of the granted file's partial file (its own key copy), for
  // opening frames away from the claim; none once the file was taken over.
  std::optional<transfer::PartialFileSpec> granted_spec(const StreamAdmission& grant);
  // Writes the granted file's opened blocks at their offsets from the
  // pipeline's workers; none once the file was taken over (or without a
  // descriptor to spare): the in-order commit then writes them.
  std::optional<transfer::BlockWriteAhead> granted_write_ahead(const StreamAdmission& grant);
  // After a stream that ended early: what its workers wrote ahead past the
  // committed blocks is cut, under the file's lock and never once the file
  // was finalised (it may lie in the download folder by then).
  void cut_back_written_ahead(const StreamAdmission& grant, transfer::BlockWriteAhead& ahead,
                              std::uint64_t committed_through);
  // The end of an admitted stream's body.
  std::optional<std::pair<std::uint16_t, std::string>> stream_end(const std::string& session_text,
                                                                  const std::string& file_text,
                                                                  const StreamAdmission& grant,
                                                                  const std::string& peer_ip);
  void clear_stream_in_flight(const std::string& session_text, const std::string& file_text);
  // An admitted stream's way to be ended from outside, from its admission to
  // its end; end_session_streams calls each of a session's, end_file_stream
  // the one of a file (outside the lock).
  void enter_stream_closer(const std::string& session_text, const std::string& file_text, std::function<void()> close);
  void leave_stream_closer(const std::string& session_text, const std::string& file_text);
  void end_session_streams(const transfer::SessionIdBytes& sid);
  void end_file_stream(const std::string& session_text, const std::string& file_text);

  // Delivers events to the session's sink in order, then tells the watcher.
  // A file's completion waits until the file is synced (with the others
  // finished meanwhile); the events after it, of other files, go at once.
  // The caller holds the session's delivery lock.
  void deliver(PendingEvents pending, const std::shared_ptr<std::mutex>& delivery);

 private:
  // Calls the closers of the session's streams (of one file when named),
  // outside the lock.
  void end_streams_of(const std::string& session_text, std::optional<std::string_view> file_text);
  // The key a session's frames open under: its own only. Sessions the receive
  // side never keyed are refused before anything is created.
  const crypto::SecretBytes* session_key(ServerTables& t, const std::string& session_text);
  friend class PrepareLaneHold;
  // The scratch folder for a prepare: none when it must not be received into
  // (logged); a folder that could not be re-created is logged and given, so
  // the prepare goes on and meets the failure when it opens its files.
  std::optional<std::filesystem::path> prepare_scratch();
  // The prepare's view of the session at its entry: refused with this code
  // when the session ended meanwhile ("unknown-session") or now has another
  // ephemeral key ("eph-mismatch"). `made` files are then settled.
  std::optional<std::string> entry_refusal(ServerTables& t, const PrepareLane& lane, const std::string& session_text,
                                           const crypto::ByteArray<32>& eph);
  void settle_made(ServerTables& t, const PrepareLane& lane, const std::string& session_text,
                   std::vector<std::pair<std::string, UploadFile>>& made, DoomedPaths& doomed);
  // The granted stream's file entry, still the one the grant was made for.
  bool find_granted_file(const std::string& session_text, const std::string& file_text, const StreamAdmission& grant,
                         UploadFile& view, std::shared_ptr<std::mutex>& delivery);
  std::optional<std::pair<std::uint16_t, std::string>> stream_commit(
      const std::string& session_text, const std::string& file_text, const StreamAdmission& grant,
      const std::function<Status(transfer::PartialFile&)>& commit, const std::string& peer_ip);

  // The events of `pending` to the sink as they are.
  void hand_to_sink(const PendingEvents& pending);
  // Hands a finished file's completion on once the file is synced; its
  // failure instead when the sync fails.
  void complete_when_synced(const std::string& session_text, ports::UploadCompleted done,
                            const std::shared_ptr<std::mutex>& delivery);

  NamedMutex<ServerTables> tables_;
  const Clock& clock_;
  std::mutex pipelines_mu_;
  std::vector<transfer::OrderedBlockPipeline*> pipelines_;
  bool pipelines_closed_ = false;
  // Last: its thread may still hand completions to the members above.
  CompletionSyncer syncer_;
};

// The ids as the tables key them: lower-case hex.
std::string session_text_of(const transfer::SessionIdBytes& sid);
std::string file_text_of(const transfer::FileId& fid);

}  // namespace qv::lan
