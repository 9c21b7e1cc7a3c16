/*
 * Runs as one coroutine that repeats the same turn: look for a refusal or a local cancel, compare
 * the engine's committed offsets with what was last seen, finalize files that are complete, send
 * the queued verdicts, test for an end, then wait one poll for a control message. Finalizing is
 * plain synchronous code, so it queues its messages to the sender and the coroutine sends them
 * afterwards. The deadline is pushed forward by new sealed bytes, by answered probes and progress
 * queries, and by a new offer that brought no cancel. History, listener and sender are told of an
 * outcome separately, often with different texts.
 */
#include "core/services/nearby/webrtc/webrtc_recv_completion.h"

#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/sessions/download_dir/download_placement.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "core/services/sessions/receiver/probe_answer.h"
#include "core/services/sessions/receiver/receive_history.h"
#include "core/services/sessions/receiver/receiver_control_loop.h"
#include "core/services/sessions/session_types/rate_window.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/wires/control/link_messages.h"

namespace qv::nearby {

namespace detail_webrtc_recv_completion {

namespace asio = boost::asio;

// Holds the state of one receive. The members have no lock because run() and the helpers it awaits
// are their sole users; what is shared with the channel's handler sits in the WebrtcRecvFiles
// record.
class Completion {
 public:
  explicit Completion(WebrtcCompletionInputs in)
      : in_(std::move(in)),
        sid_(crypto::hex_lower(in_.session)),
        probe_key_(sessions::derive_probe_key(in_.transfer_key.key())) {}

  asio::awaitable<Result<bool>> run() {
    const WaitClock& clock = *in_.clock;
    deadline_ = clock.mono_ms() + ms(in_.deadline);
    for (;;) {
      if (in_.files->rejected.load()) co_return true;
      // Tested ahead of the files, so a file whose last block arrived just before the cancel is
      // not moved into the download folder. With the loop idle, the flag is noticed after at most
      // one poll wait.
      if (in_.user_cancel && in_.user_cancel->load()) co_return co_await cancel_here();
      bool progress = false;
      // The snapshot is a copy, so the file map is not locked while a file is finalized or the
      // listener runs, and a prepare can register files meanwhile.
      for (const auto& row : snapshot_webrtc_recv_files(*in_.files)) {
        if (finalized_.contains(row.file_id)) continue;
        // The |= evaluates watch_file for each open row; a short-circuiting || would stop watching
        // the rest after the first file that moved.
        progress |= watch_file(row);
      }
      // Sent before the end test below, otherwise the verdict of the last file would stay in the
      // queue when the loop returns.
      co_await flush_verdicts();
      if (progress) deadline_ = clock.mono_ms() + ms(in_.deadline);
      // Taken again because finalizing and sending take time: files registered since the first
      // snapshot must keep the receive open.
      const auto rows = snapshot_webrtc_recv_files(*in_.files);
      // Before the first prepare the map is empty and every_finalized() would be true, so the row
      // test keeps the loop waiting for files.
      if (!rows.empty() && every_finalized(rows)) {
        // Every file refused at finalize: the receive failed, whatever each
        // file's report already said.
        if (first_failure_ && failed_ == rows.size()) co_return std::unexpected(*first_failure_);
        // Some failed files do not fail the receive: with three files and one refused, failed_ is
        // 1 against 3 rows and the result is true.
        co_return true;
      }
      // With the default of 120000 ms and the last progress at 5000 on the monotonic clock, the
      // receive expires on the first turn that reads more than 125000.
      if (clock.mono_ms() > deadline_) co_return expire(rows);
      // This wait also paces the progress watch: with the default 50 ms an idle line gives at most
      // about 20 turns a second. An empty result means that no message came in time.
      auto got = co_await with_timeout(clock, clock.mono_ms() + ms(in_.poll), in_.control->recv());
      if (!got) continue;
      Result<wires::ControlMessage> line = std::move(*got);
      if (!line) {
        // A Transport error is taken as the closed line, whose outcome depends on what was
        // finished; other errors end the receive as they are.
        if (line.error().kind != ErrorKind::Transport) co_return std::unexpected(line.error());
        co_return line_lost(rows);
      }
      std::optional<Result<bool>> ended = co_await serve(std::move(*line));
      if (ended) co_return std::move(*ended);
    }
  }

 private:
  static std::uint64_t ms(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(d.count()); }

  // The loop stands still until the listener returns, so a slow listener also delays control
  // answers and the deadline test.
  void tell(auto&& call) {
    if (in_.listener) run_blocking([&] { call(*in_.listener); });
  }

  // Looks up ids instead of comparing counts. An empty list gives true, which callers must allow
  // for.
  bool every_finalized(const std::vector<WebrtcRecvFileRow>& rows) const {
    for (const auto& r : rows) {
      if (!finalized_.contains(r.file_id)) return false;
    }
    return true;
  }

  // One file's committed progress; finalizes it once every block is in.
  bool watch_file(const WebrtcRecvFileRow& row) {
    transfer::FileId id{};
    // An id that does not decode, or one the engine gives no offsets for, counts as no progress;
    // the file stays open and the deadline decides.
    if (!crypto::hex_decode_into(row.file_id, id)) return false;
    auto committed = in_.engine->engine_committed_offsets(id);
    if (!committed) return false;
    bool progress = false;
    // A new entry starts at 0, so a file counts as moving once its sealed offset exceeds 0.
    auto& last = last_sealed_[row.file_id];
    // Growth alone counts. If one turn reads 4096 and the next reads 4096 again, the second
    // neither reports progress nor extends the deadline.
    if (committed->committed_sealed_offset > last) {
      last = committed->committed_sealed_offset;
      progress = true;
      const std::uint64_t rate = rates_[row.file_id].feed(static_cast<std::int64_t>(in_.clock->unix_ms()),
                                                            committed->committed_offset);
      sessions::TransferProgress p{sid_, row.file_id, row.size, committed->committed_offset,
                                   committed->committed_sealed_offset, committed->committed_block_index, rate};
      tell([&](sessions::ReceiveListener& l) { l.on_incoming_progress(p); });
    }
    // A file of three blocks is finalized when the committed index reaches 3.
    if (row.blocks > 0 && committed->committed_block_index >= row.blocks) {
      // Marked before the attempt and whatever its result, so a file is finalized once: a refused
      // file is not retried and no longer holds the receive open.
      finalized_.insert(row.file_id);
      finalize(row, id);
      progress = true;
    }
    return progress;
  }

  // The common path of a refused file. The other files go on, yet the listener hears a session
  // failure for this one at once; the first error is kept in case all files fail.
  void file_failed(const WebrtcRecvFileRow& row, std::string history_reason, QvError error, std::string reason) {
    if (in_.files->history) in_.files->history->finish_file(row.file_id, 0, std::move(history_reason));
    ++failed_;
    if (!first_failure_) first_failure_ = error;
    tell([&](sessions::ReceiveListener& l) { l.on_incoming_session_failed(sid_, error); });
    pending_.push_back(wires::FileFailed{sid_, row.file_id, std::move(reason)});
  }

  void finalize(const WebrtcRecvFileRow& row, const transfer::FileId& id) {
    // On success this is the path of the verified partial file; on failure it is a text that
    // serves history, listener and sender alike.
    auto partial = run_blocking([&] { return in_.engine->engine_finalize(id); });
    if (!partial) {
      file_failed(row, partial.error(), QvError(ErrorKind::TransferVerificationFailed, partial.error()), partial.error());
      return;
    }
    // The name comes from the sender, so it must pass the sanitizer before it becomes part of a
    // path. The raw name goes into the listener's error, while history and sender get the fixed
    // code.
    const auto safe = sessions::sanitize_file_name(row.file_name);
    if (!safe) {
      file_failed(row, "unsafe-file-name",
                  QvError(ErrorKind::TransferVerificationFailed, fmt::format("unsafe-file-name: {}", row.file_name)),
                  "unsafe-file-name");
      return;
    }
    auto placed = run_blocking([&] {
      return sessions::place_in_download_dir(*partial, in_.download_dir, *safe,
                                             [this] { return static_cast<std::int64_t>(in_.clock->unix_ms()); });
    });
    if (!placed) {
      log::warn(kNearbyLog, "a verified file could not be moved into the download folder",
                {{"file", row.file_id.substr(0, 8)}, {"error", placed.error().text}});
      // The detailed error stays on this device, in the log and with the listener; the sender and
      // the history get the fixed code.
      const std::string code(wires::kCouldNotWriteDownload);
      file_failed(row, code, placed.error(), code);
      return;
    }
    if (in_.files->history) {
      in_.files->history->record_received_file(row.file_id, *placed);
      in_.files->history->finish_file(row.file_id, row.size, std::nullopt);
    }
    tell([&](sessions::ReceiveListener& l) { l.on_incoming_file_completed(sid_, row.file_id, placed->string()); });
    // Queued after the move succeeded, so the sender is not told "verified" about a file that
    // never reached the download folder.
    pending_.push_back(wires::FileVerified{sid_, row.file_id});
  }

  asio::awaitable<void> flush_verdicts() {
    // A lost verdict is the sender's to ask for again (progress-query).
    for (auto& m : pending_) (void)co_await in_.control->send(std::move(m));
    pending_.clear();
  }

  asio::awaitable<Result<bool>> cancel_here() {
    // The local end is recorded before the send, and a failed send is merely logged: the cancel
    // stands even if the peer cannot be reached.
    if (in_.files->history) in_.files->history->mark_cancelled(session::StatusSide::Local);
    wires::ControlMessage cancel = wires::Cancel{sid_, std::string("user")};
    if (Status sent = co_await in_.control->send(std::move(cancel)); !sent) {
      log::debug(kNearbyLog, "webrtc receive cancel: could not tell the peer over its control wire",
                 {{"err", sent.error().text}});
    }
    tell([&](sessions::ReceiveListener& l) { l.on_transfer_cancelled(sid_, false); });
    co_return true;
  }

  Result<bool> expire(const std::vector<WebrtcRecvFileRow>& rows) {
    log::warn(kNearbyLog, "webrtc receive deadline expired — surfacing timeout failure (NOT success)",
              {{"deadline", static_cast<std::uint64_t>(in_.deadline.count())},
               {"finalized", static_cast<std::uint64_t>(finalized_.size())},
               {"total", static_cast<std::uint64_t>(rows.size())}});
    // Files already finalized keep the history outcome they got then; the remaining ones are
    // closed as "timeout".
    for (const auto& r : rows) {
      if (!finalized_.contains(r.file_id) && in_.files->history) in_.files->history->finish_file(r.file_id, 0, "timeout");
    }
    const QvError told(ErrorKind::Transport, fmt::format("webrtc receive: deadline expired with {}/{} file(s) received",
                                                         finalized_.size(), rows.size()));
    tell([&](sessions::ReceiveListener& l) { l.on_incoming_session_failed(sid_, told); });
    return std::unexpected(QvError(ErrorKind::Transport, "webrtc receive: deadline expired before all files completed"));
  }

  // The line closed. Finished or ended sessions end well; one that still
  // had files coming failed, and is reported so, not taken as delivered.
  Result<bool> line_lost(const std::vector<WebrtcRecvFileRow>& rows) {
    // run() has already returned for a non-empty list with all files finalized, so the second case
    // here means no file was registered. That gives a success carrying false; a history mark gives
    // true.
    const bool marked = in_.files->history && in_.files->history->receive_cancelled();
    if (marked || every_finalized(rows)) return marked;
    const QvError err(ErrorKind::Transport, fmt::format("webrtc receive: control line lost with {}/{} file(s) received",
                                                        finalized_.size(), rows.size()));
    tell([&](sessions::ReceiveListener& l) { l.on_incoming_session_failed(sid_, err); });
    return std::unexpected(err);
  }

  // The sender's send failed on its own side: the receive fails with it.
  Result<bool> sender_failed() {
    log::info(kNearbyLog, "the sender's send failed on its side; ending the receive as failed",
              {{"session", short_session(sid_)}});
    const QvError reported = sessions::end_receive_as_sender_failed(in_.files->history.get());
    tell([&](sessions::ReceiveListener& l) { l.on_incoming_session_failed(sid_, reported); });
    return std::unexpected(sessions::sender_failed_error());
  }

  // One control message; an end of the receive when it ends it.
  asio::awaitable<std::optional<Result<bool>>> serve(wires::ControlMessage line) {
    const WaitClock& clock = *in_.clock;
    // An answered probe restarts the deadline although no bytes arrived, so a sender that keeps
    // probing keeps the receive open. In this function an empty optional means "go on" and a value
    // ends the loop.
    if (auto* probe = std::get_if<wires::ProbeProof>(&line)) {
      wires::ControlMessage ack = sessions::answer_session_probe(*probe, probe_key_);
      if (Status sent = co_await in_.control->send(std::move(ack)); !sent) co_return std::unexpected(sent.error());
      deadline_ = clock.mono_ms() + ms(in_.deadline);
      co_return std::nullopt;
    }
    if (auto* q = std::get_if<wires::ProgressQuery>(&line)) {
      // The zeros stand if the id is malformed or the engine has no offsets for it, so the sender
      // still gets an answer.
      wires::Progress p{q->session_id, q->file_id, 0, 0, 0};
      transfer::FileId id{};
      if (q->file_id.size() == 32 && crypto::hex_decode_into(q->file_id, id)) {
        if (auto c = in_.engine->engine_committed_offsets(id)) {
          p.committed_offset = c->committed_offset;
          p.committed_sealed_offset = c->committed_sealed_offset;
          p.committed_block_index = c->committed_block_index;
        }
      }
      wires::ControlMessage answer = std::move(p);
      if (Status sent = co_await in_.control->send(std::move(answer)); !sent) co_return std::unexpected(sent.error());
      deadline_ = clock.mono_ms() + ms(in_.deadline);
      co_return std::nullopt;
    }
    if (auto* c = std::get_if<wires::Cancel>(&line)) {
      if (c->session_id != sid_) {
        log::warn(kNearbyLog, "cancel session_id mismatch — ignoring",
                  {{"session", short_session(sid_)}, {"got", short_session(c->session_id)}});
        co_return std::nullopt;
      }
      // A failed send also arrives as a cancel, so this test must come first; otherwise the
      // receive would end as a successful peer cancel.
      if (sessions::cancel_says_sender_failed(*c)) co_return sender_failed();
      end_receive_by_peer(*in_.files, in_.listener.get(), sid_, {c->session_id, c->reason}, in_.end_quick_share);
      co_return Result<bool>(true);
    }
    if (auto* offer = std::get_if<wires::WebrtcOffer>(&line)) {
      if (offer->session_id != sid_ || !in_.reoffer) co_return std::nullopt;
      // The loop neither watches files nor reads the line while the offer is answered. A cancel
      // read in that time comes back as the result and is handled here.
      std::optional<WebrtcCapturedCancel> captured = co_await in_.reoffer(std::move(*offer));
      if (!captured) {
        deadline_ = clock.mono_ms() + ms(in_.deadline);
        co_return std::nullopt;
      }
      end_receive_by_peer(*in_.files, in_.listener.get(), sid_, *captured, in_.end_quick_share);
      co_return Result<bool>(true);
    }
    // Other messages are dropped without touching the deadline, so they cannot keep a stalled
    // receive open.
    co_return std::nullopt;
  }

  // Must stay the first member: sid_ and probe_key_ are initialised from it, and members are
  // initialised in declaration order.
  WebrtcCompletionInputs in_;
  const std::string sid_;
  const crypto::SecretBytes probe_key_;
  std::uint64_t deadline_ = 0;
  // Ids whose finalize was attempted, refused files included.
  std::set<std::string> finalized_;
  std::map<std::string, std::uint64_t> last_sealed_;
  std::map<std::string, sessions::RateWindow> rates_;
  std::vector<wires::ControlMessage> pending_;  // verdicts not yet sent
  std::optional<QvError> first_failure_;
  std::size_t failed_ = 0;
};

}  // namespace detail_webrtc_recv_completion

void end_receive_by_peer(WebrtcRecvFiles& files, sessions::ReceiveListener* listener, const std::string& session_text,
                         const WebrtcCapturedCancel& cancel, const std::function<void()>& end_quick_share) {
  if (files.history) files.history->mark_cancelled(session::StatusSide::Peer);
  // An absent reason compares unequal to the text, so a bare cancel leaves the quick-share session
  // alone.
  if (cancel.reason == "end-quick-share" && end_quick_share) end_quick_share();
  if (listener) run_blocking([&] { listener->on_transfer_cancelled(session_text, true); });
}

boost::asio::awaitable<Result<bool>> complete_webrtc_receive(WebrtcCompletionInputs in) {
  // Lives in this coroutine's frame because run() refers to it through this across its
  // suspensions.
  detail_webrtc_recv_completion::Completion run(std::move(in));
  co_return co_await run.run();
}

}  // namespace qv::nearby
