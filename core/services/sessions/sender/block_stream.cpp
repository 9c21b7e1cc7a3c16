// The send loop of one file: its uploads and what lands between them; the
// heal and adopt steps it calls are in block_stream_heal.cpp.
#include "core/services/sessions/sender/block_stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "core/domain/crypto/hex.h"
#include "core/services/sessions/sender/block_stream_internal.h"
#include "core/services/sessions/sender/blocked_hold.h"
#include "core/transfer/sealed_block_frame.h"

namespace qv::sessions {
namespace detail_block_stream {

asio::awaitable<void> nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// A nap that a cancel cuts short without throwing: false when cut short. The
// watchers beside each upload are cancelled as soon as it ends, once or more
// per file, and an exception unwound through each of them cost more than the
// upload of a small file.
asio::awaitable<bool> watch_nap(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

class FrameSource final : public ports::BodySource {
 public:
  FrameSource(SenderSession& s, std::shared_ptr<DataSupervisor> sup, const BlockSealContext& ctx,
              const std::vector<std::uint64_t>& offsets, std::string file_id_text, std::uint64_t first,
              std::uint8_t stream_class, std::uint64_t* reported_upto, FrameReadAhead& ahead,
              SealedAhead& sealed_ahead)
      : s_(s),
        sup_(std::move(sup)),
        ctx_(ctx),
        offsets_(offsets),
        file_id_text_(std::move(file_id_text)),
        first_(first),
        stream_class_(stream_class),
        reported_upto_(reported_upto),
        ahead_(ahead),
        sealed_ahead_(sealed_ahead) {}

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
      std::expected<crypto::Bytes, SessionError> sealed = sealed_ahead_.seal(ctx_, i);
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
  SealedAhead& sealed_ahead_;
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
  // The listener tells the user in their words; the log keeps the cause.
  log::warn(detail_block_stream::kTarget, "send failed",
            {{"session", s.session_id_text.substr(0, 8)}, {"error", format_qv_error(error)}});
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

  // Until the file's turn, what would end it waits: the files before it go
  // first, and a failure before it means this file never starts.
  auto turn = [&]() -> asio::awaitable<std::optional<FileOutcome>> {
    if (!in.await_turn) co_return std::nullopt;
    co_return co_await in.await_turn();
  };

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
    if (!pair) {
      if (auto end = co_await turn()) co_return std::move(*end);
      co_return FileSend::quiet_end(pair.error());
    }
    ctx.recorded = *pair;
  }
  const std::vector<std::uint64_t> offsets = sealed_offsets(meta);
  FrameReadAhead read_ahead(ctx);
  SealedAhead sealed_ahead;
  std::shared_ptr<DataSupervisor> sup = in.supervisor;
  if (!sup) sup = std::make_shared<DataSupervisor>(std::vector<std::shared_ptr<ports::DataRung>>{}, timeouts.flap_window);
  FileSend f(s, stream, in, ctx, read_ahead, sup, file_id_text);
  // The loop's names for the state its heal steps share.
  bool& streaming = f.streaming;
  std::uint8_t& data_class = f.data_class;
  std::uint64_t& next = f.next;
  std::optional<std::uint64_t>& stale_deadline = f.stale_deadline;
  std::optional<SessionError>& held_error = f.held_error;
  std::optional<UpgradeMark>& upgrade_mark = f.upgrade_mark;
  bool& carrier_failed = f.carrier_failed;
  std::optional<SessionError>& frame_error = f.frame_error;
  std::size_t& failures = f.failures;
  std::optional<std::uint64_t>& reasked_boundary = f.reasked_boundary;
  auto quiet_end = &FileSend::quiet_end;
  auto reported_end = [&](SessionError e) { return f.reported_end(std::move(e)); };
  RateWindow rate;
  std::uint64_t reported_upto = 0;  // highest block boundary told through on_bytes_sent

  auto committed = co_await await_committed_offset(s, file_id_text);
  if (committed) {
    // The next file's question goes out before this file's bytes: its answer
    // comes while this file uploads and waits for its verdict.
    std::string next_text = in.next_file_id_text;
    co_await ask_ahead(s, std::move(next_text));
    // Asked: the next file may take its answer before this file's first
    // progress poll, which must not ask again.
    if (s.state.with([&](SenderSessionState& st) { return st.asked_ahead.contains(in.next_file_id_text); })) {
      in.next_file_id_text.clear();
    }
    next = std::min(committed->committed_block_index, n);
    // A file of one block left has its frame made while it waits for its turn.
    if (in.await_turn && n - next == 1) {
      sealed_ahead.frame = sealed_ahead.seal(ctx, next);
      sealed_ahead.index = next;
    }
  }
  if (auto end = co_await turn()) co_return std::move(*end);

  streaming = in.upload_stream_allowed && stream->can_stream();
  data_class = stream->lane() == ports::kLaneServerP2p ? kDataClassServerP2p : sup->current_data_class();
  if (data_class == kNoDataClass) data_class = kDataClassLanDirect;
  sup->set_data_class(data_class);
  set_session_lane(s, data_class);
  if (!committed) co_return reported_end(committed.error());
  // Where the upload starts from, and when: the completion's progress, which
  // may be the first this side hears of the file, measures its rate from here.
  (void)rate.feed(static_cast<std::int64_t>(s.clock->unix_ms()), committed->committed_offset);
  if (next > 0) {
    tell(s, [&](SendListener& l) { l.on_path_restored(s.session_id_text, file_id_text, committed->committed_sealed_offset); });
  }

  while (next < n) {
    if (auto c = check_not_cancelled(s)) co_return quiet_end(*c);

    // Pause between blocks.
    if (is_paused(s)) {
      read_ahead.stop();  // a pause may last: its frames are made again
      sealed_ahead.drop();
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
      if (auto c = co_await f.requery()) co_return reported_end(*c);
      tell(s, [&](SendListener& l) { l.on_transfer_resumed(s.session_id_text, offsets[next]); });
      continue;
    }

    if (auto step = co_await f.upgrade_at_boundary(); step.end) {
      co_return std::move(*step.end);
    } else if (step.again) {
      continue;
    }
    if (auto step = co_await f.repath_if_asked(); step.end) {
      co_return std::move(*step.end);
    } else if (step.again) {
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
                                                    &reported_upto, read_ahead, sealed_ahead);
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
        std::expected<crypto::Bytes, SessionError> frame = sealed_ahead.seal(ctx, next);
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

    // Nothing proved the upload landed (a stream whose end went unanswered,
    // its channel closed under bytes still buffered): the receiver's
    // committed position says whether to go on to the verdict or send again.
    if (sent && !*sent) {
      if (auto step = co_await f.settle_unconfirmed(started_at, streaming ? n : started_at + 1); step.end) {
        co_return std::move(*step.end);
      } else if (step.again) {
        continue;
      }
    }
    if (sent) {
      co_await withdraw_block_if_held(s, offsets[started_at]);
      next = streaming ? n : started_at + 1;
      if (next > reported_upto) reported_upto = next;
      tell(s, [&](SendListener& l) { l.on_bytes_sent(s.session_id_text, file_id_text, offsets[next]); });
      const std::uint64_t progress = std::min(next * std::uint64_t{transfer::effective_block_size(meta.block_size)}, meta.size);
      s.state.with([&](SenderSessionState& st) { st.current_file_progress = progress; });
      // The last block landed: the next file's blocks may go while this one
      // tells its progress and waits for its verdict.
      if (next == n && in.on_uploaded) std::exchange(in.on_uploaded, nullptr)();
      failures = 0;
      reasked_boundary.reset();
      stale_deadline.reset();
      continue;
    }

    // A failed upload.
    if (auto end = co_await f.heal_after(sent.error())) co_return std::move(*end);
  }

  if (in.on_uploaded) in.on_uploaded();
  // Named first: GCC 12 destroys an aggregate temporary inside a co_await twice.
  CompletionInput completion{&meta, file_id_text, &offsets, &rate, std::move(in.next_file_id_text)};
  auto done = co_await run_completion_phase(s, std::move(completion));
  if (!done) co_return reported_end(done.error());
  co_return FileOutcome{Status{}, false};
}

}  // namespace qv::sessions
