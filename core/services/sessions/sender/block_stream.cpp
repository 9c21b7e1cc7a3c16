#include "core/services/sessions/sender/block_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/sessions/sender/blocked_hold.h"
#include "core/services/sessions/sender/frame_read_ahead.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::sessions {
namespace detail_block_stream {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using SK = SessionErrorKind;
constexpr std::string_view kTarget = "qv::svc::sessions";

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

std::uint64_t ms_of(std::chrono::milliseconds d) { return static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0)); }

// A nap that a cancel cuts short without throwing: false when cut short. The
// watchers beside each upload are cancelled as soon as it ends, once or more
// per file, and an exception unwound through each of them cost more than the
// upload of a small file.
asio::awaitable<bool> watch_nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Runs blocking work (a file's stat, a block read, hash and seal) in a
// blocking section. Most of it is short (a small file is one block), and a
// section that goes on gets a relief thread in its worker's place, so this
// costs no thread hand-over where a pool thread would cost two.
// What the work throws is logged and leaves its result unset ("not run"),
// which fails the file; it never unwinds through the upload's race.
template <class F>
void run_file_work(F fn) {
  try {
    run_blocking(fn);
  } catch (const std::exception& e) {
    log::warn(kTarget, "a send's file read threw", {{"error", std::string(e.what())}});
  } catch (...) {
    log::warn(kTarget, "a send's file read threw", {{"error", std::string("unknown exception")}});
  }
}

// Listener calls leave the runtime's workers: no lock is held here.
template <class F>
void tell(SenderSession& s, F fn) {
  if (s.listener) run_blocking([&] { fn(*s.listener); });
}

struct UpgradeMark {
  std::uint64_t block = 0;
  std::uint8_t target = kNoDataClass;
};

// The frames of one streamed upload. A file of two blocks or more takes them
// from the file's read-ahead; every check runs per block exactly as when each
// frame is made on demand, and the cancel, pause and upgrade checks still run
// before each frame is handed over. A writer that starts again gets the same
// frames; each block boundary is reported once.
class FrameSource final : public ports::BodySource {
 public:
  FrameSource(SenderSession& s, std::shared_ptr<DataSupervisor> sup, const BlockSealContext& ctx,
              const std::vector<std::uint64_t>& offsets, std::string file_id_text, std::uint64_t first,
              std::uint8_t stream_class, std::uint64_t* reported_upto, FrameReadAhead& ahead)
      : s_(s),
        sup_(std::move(sup)),
        ctx_(ctx),
        offsets_(offsets),
        file_id_text_(std::move(file_id_text)),
        first_(first),
        stream_class_(stream_class),
        reported_upto_(reported_upto),
        ahead_(ahead) {}

  asio::awaitable<ports::DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(
      std::uint64_t k) override {
    const std::uint64_t i = first_ + k;
    if (i >= ctx_.block_count) {
      ahead_.give_back_handed();
      co_return Out{std::nullopt};
    }
    if (k > 0 && i > *reported_upto_) {
      *reported_upto_ = i;
      tell(s_, [&](SendListener& l) { l.on_bytes_sent(s_.session_id_text, file_id_text_, offsets_[i]); });
    }
    if (k > 0) co_await withdraw_block_if_held(s_, offsets_[first_]);
    Out r = co_await frame(k, i);
    if (!r) ended_by_frames = true;
    co_return r;
  }

  std::optional<UpgradeMark> upgrade_mark;
  // Why a block could not be read or sealed: it ends the file, no heal.
  std::optional<SessionError> frame_error;
  // The stream ended because of this side's own frames (a cancel, a pause,
  // an upgrade, a block that could not be read or sealed), not its carrier.
  bool ended_by_frames = false;

 private:
  using Out = ports::DataResult<std::optional<std::span<const std::uint8_t>>>;

  asio::awaitable<Out> frame(std::uint64_t k, std::uint64_t i) {
    const SessionState state = s_.state.with([](SenderSessionState& st) { return st.state; });
    if (state == SessionState::Cancelled) co_return ports::data_fail(ports::DataPlaneError::transport("send cancelled"));
    if (state == SessionState::Paused) {
      co_return ports::data_fail(ports::DataPlaneError::transport("send paused by the user"));
    }
    if (k > 0) {
      const std::uint8_t target = sup_->peek_upgrade_target();
      if (target != kNoDataClass && sup_->upgrade_worth_trying(target, stream_class_, Clock::now())) {
        upgrade_mark = UpgradeMark{i, target};
        co_return ports::data_fail(ports::DataPlaneError::transport("stream ended for a data-path upgrade"));
      }
    }
    if (ctx_.block_count - first_ < 2) {
      std::expected<crypto::Bytes, SessionError> sealed = std::unexpected(SessionError(SK::Internal, "not run"));
      run_file_work([&] { sealed = seal_next_block(ctx_, i); });
      if (!sealed) {
        frame_error = sealed.error();
        co_return ports::data_fail(ports::DataPlaneError::transport(format_session_error(sealed.error())));
      }
      frame_ = std::move(*sealed);
      co_return Out{std::span<const std::uint8_t>(frame_)};
    }
    auto made = co_await ahead_.frame(i);
    if (!made) {
      frame_error = ahead_.take_failure();
      co_return std::unexpected(std::move(made.error()));
    }
    co_return Out{*made};
  }

  SenderSession& s_;
  std::shared_ptr<DataSupervisor> sup_;
  const BlockSealContext& ctx_;
  const std::vector<std::uint64_t>& offsets_;
  std::string file_id_text_;
  std::uint64_t first_;
  std::uint8_t stream_class_;
  std::uint64_t* reported_upto_;
  FrameReadAhead& ahead_;
  crypto::Bytes frame_;
};

// Stops keeping a file's lines when its loop ends, whichever way.
struct InboxClose {
  SenderSession& s;
  const std::string& id;
  InboxClose(SenderSession& session, const std::string& file_id) : s(session), id(file_id) {}
  InboxClose(const InboxClose&) = delete;
  InboxClose& operator=(const InboxClose&) = delete;
  ~InboxClose() { s.inbox.close(id); }
};

// The receiver still holds an earlier stream of this file.
bool is_stale_claim(const ports::DataPlaneError& e) {
  if (e.kind != ports::DataPlaneError::Kind::Http) return false;
  if (e.status == 409) return e.text.find("\"stream-in-flight\"") != std::string::npos;
  return e.text == "stream-in-flight";
}

class FailingHold final : public BlockedHold {
 public:
  asio::awaitable<SessionResult<AdoptedStream>> hold(SenderSession&, DataSupervisor&, std::string,
                                                     SessionError walk_error) override {
    co_return std::unexpected(std::move(walk_error));
  }
};

}  // namespace detail_block_stream

std::shared_ptr<BlockedHold> failing_blocked_hold() {
  return std::make_shared<detail_block_stream::FailingHold>();
}

void report_send_failure(SenderSession& s, const QvError& error) {
  const bool quiet = s.state.with([](SenderSessionState& st) {
    if (st.cancelled_by != CancelledBy::None || st.failure_reported) return true;
    st.failure_reported = true;
    return false;
  });
  if (quiet) return;
  detail_block_stream::tell(s, [&](SendListener& l) { l.on_session_failed(s.session_id_text, error); });
}

void watch_lan_silence_of(SenderSession& s, ports::DataPath* path) {
  if (!path || !s.control) return;
  path->watch_lan_silence([control = std::weak_ptr<ports::ControlTransport>(s.control)] {
    auto c = control.lock();
    return c && c->peer_heard_off_lan();
  });
}

boost::asio::awaitable<FileOutcome> run_send_session(SenderSession& s, std::shared_ptr<ports::DataPath>& stream,
                                                     SendFileInput in) {
  using namespace detail_block_stream;
  using namespace boost::asio::experimental::awaitable_operators;
  const transfer::FileMeta& meta = *in.meta;
  const std::string file_id_text = crypto::hex_lower(meta.file_id);
  const std::uint64_t n = meta.block_hashes.size();
  auto& timeouts = s.timeouts;
  // The file's lines are kept for it while other files of the send read the
  // wire.
  s.inbox.open(file_id_text);
  const InboxClose inbox_close{s, file_id_text};

  // Every exit goes through one of these two.
  auto quiet_end = [](SessionError e) { return FileOutcome{std::unexpected(session_error_into_core(std::move(e))), false}; };
  auto reported_end = [&](SessionError e) {
    if (e.kind == SK::SendCancelled) return quiet_end(std::move(e));
    QvError q = session_error_into_core(std::move(e));
    report_send_failure(s, q);
    set_session_state(s, SessionState::Failed);
    return FileOutcome{std::unexpected(std::move(q)), true};
  };
  auto reported_qv = [&](QvError q) {
    report_send_failure(s, q);
    set_session_state(s, SessionState::Failed);
    return FileOutcome{std::unexpected(std::move(q)), true};
  };

  bool streaming = in.upload_stream_allowed && stream->can_stream();
  BlockSealContext ctx;
  ctx.source = in.files.get();
  ctx.path = in.path;
  ctx.meta = &meta;
  ctx.file_key = transfer::derive_file_key(s.transfer_key.key(), meta.file_id);
  ctx.session_id = s.session_id;
  ctx.block_count = n;
  {
    std::expected<SourcePair, SessionError> pair = std::unexpected(SessionError(SK::Internal, "not run"));
    run_file_work([&] { pair = stat_source(*in.files, in.path); });
    if (!pair) co_return quiet_end(pair.error());
    ctx.recorded = *pair;
  }
  const std::vector<std::uint64_t> offsets = sealed_offsets(meta);
  FrameReadAhead read_ahead(ctx);
  std::shared_ptr<DataSupervisor> sup = in.supervisor;
  if (!sup) sup = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<ports::DataRung>>{}, timeouts.flap_window);
  std::shared_ptr<BlockedHold> blocked_hold = in.blocked_hold ? in.blocked_hold : failing_blocked_hold();

  std::uint8_t data_class = stream->lane() == ports::kLaneServerP2p ? kDataClassServerP2p : sup->current_data_class();
  if (data_class == kNoDataClass) data_class = kDataClassLanDirect;
  sup->set_data_class(data_class);
  set_session_lane(s, data_class);
  const std::size_t heal_budget = sup->heal_budget();
  std::size_t failures = 0;
  std::optional<std::uint64_t> stale_deadline;  // on the session's clock
  RateWindow rate;
  std::uint64_t reported_upto = 0;  // highest block boundary told through on_bytes_sent

  auto committed = co_await await_committed_offset(s, file_id_text);
  if (!committed) co_return reported_end(committed.error());
  // Where the upload starts from, and when: the completion's progress, which
  // may be the first this side hears of the file, measures its rate from here.
  (void)rate.feed(static_cast<std::int64_t>(s.clock->unix_ms()), committed->committed_offset);
  // The next file's question goes out before this file's bytes: its answer
  // comes while this file uploads and waits for its verdict.
  {
    std::string next_text = in.next_file_id_text;
    co_await ask_ahead(s, std::move(next_text));
  }
  std::uint64_t next = std::min(committed->committed_block_index, n);
  if (next > 0) {
    tell(s, [&](SendListener& l) { l.on_path_restored(s.session_id_text, file_id_text, committed->committed_sealed_offset); });
  }

  // A resume point from the receiver's answer; a forward move clears the
  // stale-claim wait.
  auto resume_at = [&](const CommittedReply& c) {
    const std::uint64_t at = std::min(c.committed_block_index, n);
    if (at > next) stale_deadline.reset();
    next = at;
  };
  auto adopt = [&](AdoptedStream adopted) {
    tell(s, [&](SendListener& l) {
      l.on_path_restored(s.session_id_text, file_id_text, adopted.committed.committed_sealed_offset);
    });
    stream = std::move(adopted.stream);
    watch_lan_silence_of(s, stream.get());
    streaming = in.upload_stream_allowed && stream->can_stream();
    // Frames kept through the heal were checked against the source when
    // they were made; one changed since is read afresh, and its own check
    // ends the file as it would have.
    if (read_ahead.holds_frames()) {
      std::expected<SourcePair, SessionError> now = std::unexpected(SessionError(SK::Internal, "not run"));
      run_file_work([&] { now = stat_source(*in.files, in.path); });
      if (!now || *now != ctx.recorded) read_ahead.stop();
    }
    data_class = sup->current_data_class();
    set_session_lane(s, data_class);
    resume_at(adopted.committed);
    set_session_state(s, SessionState::Active);
  };

  std::optional<SessionError> held_error;  // a silent receiver after a pause: healed at the next send
  bool reasked_boundary = false;           // once per refusal, cleared when a block lands
  bool ended_for_upgrade = false;
  std::optional<UpgradeMark> upgrade_mark;
  // Whether the last upload failed on its carrier, not by this side's frames
  // or a watcher beside it.
  bool carrier_failed = false;
  // A block of this file that could not be read or sealed (the source
  // changed under the send): the file ends with that cause.
  std::optional<SessionError> frame_error;

  // Asks where the receiver stands before sending again; a silent receiver
  // is healed at the next send. Gives what ends the file: the peer's cancel
  // or its verdict on the file.
  auto requery = [&]() -> asio::awaitable<std::optional<SessionError>> {
    auto after = co_await await_committed_offset(s, file_id_text);
    if (after) {
      resume_at(*after);
    } else if (after.error().kind == SK::SendCancelled || is_peer_verdict(after.error())) {
      co_return after.error();
    } else {
      held_error = after.error();
    }
    co_return std::nullopt;
  };

  while (next < n) {
    if (auto c = check_not_cancelled(s)) co_return quiet_end(*c);

    // Pause between blocks.
    if (is_paused(s)) {
      read_ahead.stop();  // a pause may last: its frames are made again
      wires::ControlMessage pause = wires::Pause{s.session_id_text};
      (void)co_await s.control->send(std::move(pause));
      log::info(kTarget, "transfer paused by this device's user — holding the committed offset",
                {{"session", s.session_id_text.substr(0, 8)}});
      while (is_paused(s)) {
        if (auto c = check_not_cancelled(s)) co_return quiet_end(*c);
        co_await nap(timeouts.cancel_check);
      }
      if (auto c = check_not_cancelled(s)) co_return quiet_end(*c);
      wires::ControlMessage resume = wires::Resume{s.session_id_text};
      (void)co_await s.control->send(std::move(resume));
      set_session_state(s, SessionState::Active);
      // Where the file goes on is the receiver's to say: a stream the pause
      // ended had handed over blocks past the one it started at.
      if (auto c = co_await requery()) co_return reported_end(*c);
      tell(s, [&](SendListener& l) { l.on_transfer_resumed(s.session_id_text, offsets[next]); });
      continue;
    }

    // Upgrade at a block boundary.
    {
      const std::uint8_t target = sup->take_upgrade_target();
      bool upgraded = false;
      if (target != kNoDataClass && sup->upgrade_worth_trying(target, data_class, Clock::now())) {
        auto up = co_await sup->upgrade_data_rung(s, file_id_text, target, false);
        if (up) {
          tell(s, [&](SendListener& l) {
            l.on_path_restored(s.session_id_text, file_id_text, up->committed.committed_sealed_offset);
          });
          stream = std::move(up->stream);
          streaming = in.upload_stream_allowed && stream->can_stream();
          data_class = target;
          set_session_lane(s, data_class);
          resume_at(up->committed);
          upgraded = true;
        } else if (up.error().kind == SK::SendCancelled || is_peer_verdict(up.error())) {
          co_return reported_end(up.error());
        } else {
          sup->record_refused_upgrade(target, Clock::now());
        }
      }
      if (!upgraded && ended_for_upgrade) {
        log::info(kTarget, "upgrade did not happen; resuming on the current link",
                  {{"session", s.session_id_text.substr(0, 8)}});
        if (auto c = co_await requery()) co_return reported_end(*c);
      }
      ended_for_upgrade = false;
      if (upgraded) continue;
    }

    // A re-path asked for by another part of the session.
    const bool repath = s.state.with([&](SenderSessionState& st) {
      if (!st.repath_pending || (next == 0 && n != 1)) return false;
      st.repath_pending = false;
      return true;
    });
    if (repath) {
      set_session_state(s, SessionState::Resuming);
      auto healed = co_await sup->supervise_data_rungs(s, file_id_text);
      if (!healed) co_return quiet_end(healed.error());
      adopt(std::move(*healed));
      continue;
    }

    // Send from the next block, racing the cancel and pause watchers.
    ports::DataResult<bool> sent = ports::data_fail(ports::DataPlaneError::transport("not sent"));
    const std::uint64_t started_at = next;
    carrier_failed = false;
    if (held_error) {
      sent = ports::data_fail(ports::DataPlaneError::transport(format_session_error(*held_error)));
      held_error.reset();
    } else {
      // Named, so the coroutine's captures live as long as the race below.
      auto stream_upload = [&]() -> asio::awaitable<ports::DataResult<bool>> {
        auto source = std::make_shared<FrameSource>(s, sup, ctx, offsets, file_id_text, next, data_class,
                                                    &reported_upto, read_ahead);
        auto r = co_await stream->upload_stream(s.session_id, meta.file_id, in.upload_token, offsets[next],
                                                offsets[n] - offsets[next], source);
        upgrade_mark = source->upgrade_mark;
        frame_error = source->frame_error;
        carrier_failed = !r && !source->ended_by_frames;
        // The frames in hand wait for the next stream after a failure of
        // the stream itself or an upgrade at a block boundary (the new lane
        // starts at that block); not after the file's end, a cancel or a
        // pause, or a frame that could not be made.
        if (!carrier_failed && !upgrade_mark) read_ahead.stop();
        co_return r;
      };
      std::optional<asio::awaitable<ports::DataResult<bool>>> upload;
      if (streaming) upload.emplace(stream_upload());
      if (!streaming) {
        read_ahead.stop();  // a path that takes no stream gets each frame made on demand
        std::expected<crypto::Bytes, SessionError> frame = std::unexpected(SessionError(SK::Internal, "not run"));
        run_file_work([&] { frame = seal_next_block(ctx, next); });
        if (!frame) co_return quiet_end(frame.error());
        upload.emplace(stream->upload(s.session_id, meta.file_id, in.upload_token, offsets[next], std::move(*frame)));
      }
      // A watcher gives nothing when it is cut short: it lost the race.
      using WatchEnd = std::optional<SessionError>;
      auto cancel_watch = [&]() -> asio::awaitable<WatchEnd> {
        for (;;) {
          if (auto c = check_not_cancelled(s)) co_return *c;
          if (!co_await watch_nap(timeouts.cancel_check)) co_return std::nullopt;
        }
      };
      auto pause_watch = [&]() -> asio::awaitable<WatchEnd> {
        for (;;) {
          while (!is_paused(s)) {
            if (!co_await watch_nap(timeouts.cancel_check)) co_return std::nullopt;
          }
          while (is_paused(s)) {
            if (!co_await watch_nap(timeouts.cancel_check)) co_return std::nullopt;
          }
          if (auto c = check_not_cancelled(s)) co_return *c;
          auto after = co_await await_committed_offset(s, file_id_text);
          if (!after) {
            log::info(kTarget, "resumed mid-upload and the peer did not answer — dropping the path",
                      {{"session", s.session_id_text.substr(0, 8)}, {"error", format_session_error(after.error())}});
            co_return after.error();
          }
        }
      };
      upgrade_mark.reset();
      auto won = co_await (std::move(*upload) || cancel_watch() || pause_watch());
      if (won.index() == 0) {
        sent = std::move(std::get<0>(won));
        if (!streaming && !sent) carrier_failed = true;
      } else {
        const WatchEnd& e = won.index() == 1 ? std::get<1>(won) : std::get<2>(won);
        // A watcher cut short wins only when the whole send is cancelled from
        // outside, while the upload ended by throwing.
        if (!e) co_return quiet_end(SessionError(SK::SendCancelled));
        if (is_peer_verdict(*e)) co_return reported_end(*e);
        sent = ports::data_fail(ports::DataPlaneError::transport(format_session_error(*e)));
      }
    }

    if (sent) {
      co_await withdraw_block_if_held(s, offsets[started_at]);
      next = streaming ? n : started_at + 1;
      if (next > reported_upto) reported_upto = next;
      tell(s, [&](SendListener& l) { l.on_bytes_sent(s.session_id_text, file_id_text, offsets[next]); });
      const std::uint64_t progress = std::min(next * std::uint64_t{transfer::effective_block_size(meta.block_size)}, meta.size);
      s.state.with([&](SenderSessionState& st) { st.current_file_progress = progress; });
      failures = 0;
      reasked_boundary = false;
      stale_deadline.reset();
      continue;
    }

    // A failed upload.
    const ports::DataPlaneError err = sent.error();
    if (auto c = check_not_cancelled(s)) co_return quiet_end(*c);
    if (frame_error) co_return reported_end(*std::exchange(frame_error, std::nullopt));
    if (upgrade_mark) {
      log::info(kTarget, "stream ended at a block boundary for an upgrade",
                {{"session", s.session_id_text.substr(0, 8)},
                 {"file", file_id_text.substr(0, 8)},
                 {"class", data_class},
                 {"block", upgrade_mark->block},
                 {"target", upgrade_mark->target}});
      sup->set_upgrade_target(upgrade_mark->target);
      upgrade_mark.reset();
      ended_for_upgrade = true;
      continue;
    }
    if (is_paused(s)) continue;
    if (s.state.with([](SenderSessionState& st) { return st.repath_pending; })) continue;
    if (is_stale_claim(err)) {
      const WaitClock& clock = *s.wait_clock;
      if (!stale_deadline) {
        stale_deadline = clock.mono_ms() + ms_of(timeouts.stale_claim_window);
        log::info(kTarget, "stream arm refused stream-in-flight; retrying the same link",
                  {{"session", s.session_id_text.substr(0, 8)}, {"wait_secs", timeouts.stale_claim_window.count() / 1000}});
      }
      if (clock.mono_ms() < *stale_deadline) {
        co_await session_nap(s, timeouts.stale_claim_retry);
        continue;
      }
      log::info(kTarget, "stream-in-flight outlived the stale-claim wait; failing as before",
                {{"session", s.session_id_text.substr(0, 8)}});
    }
    // A block still landing when the receiver was asked (its old stream
    // outlived the question) is committed by the time the new stream starts:
    // the receiver refuses the offset it gave. Ask again, once, and go on
    // from where it stands now.
    if (err.kind == ports::DataPlaneError::Kind::NonBoundaryOffset && !reasked_boundary) {
      reasked_boundary = true;
      log::info(kTarget, "the receiver committed past the offset it gave; asking it again",
                {{"session", s.session_id_text.substr(0, 8)}, {"file", file_id_text.substr(0, 8)}, {"offset", err.offset}});
      if (auto c = co_await requery()) co_return reported_end(*c);
      continue;
    }
    // The receiver no longer knows the session: most often because it was
    // cancelled there, and the cancel is still on its way on the control line.
    if (err.kind == ports::DataPlaneError::Kind::InvalidToken && co_await peer_cancel_arrives(s, file_id_text, timeouts.peer_cancel_wait)) {
      co_return quiet_end(SessionError(SK::SendCancelled));
    }
    ++failures;
    if (err.kind != ports::DataPlaneError::Kind::Transport || failures > heal_budget) {
      co_return reported_qv(ports::to_qv_error(err));
    }
    tell(s, [&](SendListener& l) { l.on_path_dropped(s.session_id_text, file_id_text); });
    set_session_state(s, SessionState::Resuming);
    // The LAN carrier under a LAN stream failed: a LAN control line to the
    // same peer rides the same carrier. One that stalled black-holes it, and
    // its line would only be given up long after the heal; one that broke
    // (a reset) may not have broken the control line yet, and a question
    // written into it now is lost with it. The heal's question goes another
    // way.
    if (data_class == kDataClassLanDirect && carrier_failed && s.control) {
      const bool stalled = err.text.find("stalled") != std::string::npos;
      log::info(kTarget,
                stalled ? "the LAN data path stalled; the control line leaves the LAN"
                        : "the LAN data path broke; the control line leaves the LAN",
                {{"session", s.session_id_text.substr(0, 8)}, {"error", err.text}});
      s.control->note_lan_data_path_lost(stalled ? ports::LanDataLoss::Stalled : ports::LanDataLoss::Broke);
    }

    std::optional<SessionResult<AdoptedStream>> healed;
    if (err.text.starts_with("data path went silent")) {
      auto rebuilt = co_await sup->rebuild_relay_rung(s.session_id_text);
      if (!rebuilt) co_return reported_end(rebuilt.error());
      if (*rebuilt) {
        auto after = co_await await_committed_offset(s, file_id_text);
        if (after) {
          sup->set_data_class(kDataClassServerP2p);
          healed = AdoptedStream{std::move(*rebuilt), *after};
        } else if (after.error().kind == SK::SendCancelled) {
          co_return quiet_end(after.error());
        } else {
          healed = std::unexpected(after.error());
        }
      }
    }
    if (!healed) healed = co_await sup->supervise_data_rungs(s, file_id_text);
    if (!*healed) {
      const SessionError walk = healed->error();
      if (walk.kind == SK::SendCancelled) co_return quiet_end(walk);
      if (is_peer_verdict(walk)) co_return reported_end(walk);
      if (session_error_into_core(walk).text.starts_with("connection lost")) co_return reported_end(walk);
      set_session_state(s, SessionState::Resuming);
      // The frames in hand stay through the hold: a carrier switch whose new
      // path is not known yet waits here until the watcher finds it and
      // wakes the hold, and its stream resumes from them. Held, they cost
      // memory, not CPU; a user's pause, which may last, drops them.
      healed = co_await blocked_hold->hold(s, *sup, file_id_text, walk);
      if (!*healed) co_return reported_end(healed->error());
    }
    adopt(std::move(**healed));
  }

  if (in.on_uploaded) in.on_uploaded();
  // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
  CompletionInput completion{&meta, file_id_text, &offsets, &rate, std::move(in.next_file_id_text)};
  auto done = co_await run_completion_phase(s, std::move(completion));
  if (!done) co_return reported_end(done.error());
  co_return FileOutcome{Status{}, false};
}

}  // namespace qv::sessions
