#include "core/transports/webrtc/endpoint/sender.h"

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/timeout.h"
#include "core/transports/webrtc/dc_frame.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;
using ports::DataPlaneError;
using ports::DataResult;

namespace sender_internal {

constexpr std::string_view kSendTarget = "qv::transport::webrtc";
constexpr std::string_view kSilent = "data path went silent";
// What a receiver's refusal of a stream's or an upload's first offset starts with.
constexpr std::string_view kNonBoundaryOffset = "non-boundary-offset";

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

std::string silence_text(std::string_view what, std::chrono::milliseconds bound) {
  return fmt::format("{}: {} not acknowledged in {} on a connected path", kSilent, what, duration_text(bound));
}

std::unexpected<DataPlaneError> transport_fail(std::string text) {
  return ports::data_fail(DataPlaneError::transport(std::move(text)));
}

// How the wait for one answer ended.
enum class Waited : std::uint8_t { Message, TimedOut, Closed };

// What a receiver answers a stream-end with when nothing was refused before
// it: accepted, or this. Any other refusal is one mid-body, which the
// stream-end's own answer follows.
constexpr std::string_view kTruncatedBody = "truncated-frame-body";

bool is_mid_body_refusal(const crypto::Bytes& answer) {
  auto frame = decode_dc_frame(answer);
  if (!frame || frame->kind != static_cast<std::uint8_t>(DcKind::Status)) return false;
  auto status = parse_dc_status(frame->body);
  return status && !status->accepted && status->reason != kTruncatedBody;
}

// An answer to a status request: accepted, or the failure it stands for.
// A refusal of the offset the upload or stream began at ("non-boundary-offset
// {offset}": the receiver committed past it meanwhile) says so as the LAN's
// does, so the send asks the receiver where it stands and goes on from there.
DataResult<void> check_status_answer(const crypto::Bytes& answer, std::string_view wrong_kind, std::uint64_t offset_sent) {
  auto frame = decode_dc_frame(answer);
  if (!frame) return transport_fail("empty webrtc response");
  if (frame->kind != static_cast<std::uint8_t>(DcKind::Status)) return transport_fail(std::string(wrong_kind));
  auto status = parse_dc_status(frame->body);
  if (!status) return transport_fail("malformed upload ack");
  if (status->accepted) return {};
  if (status->reason.starts_with(kNonBoundaryOffset)) {
    return ports::data_fail(DataPlaneError::non_boundary_offset(offset_sent));
  }
  return ports::data_fail(DataPlaneError::http(500, status->reason));
}

}  // namespace sender_internal

using namespace sender_internal;

struct SenderLane::Impl {
  WebrtcEnv env;
  EstablishedPeer peer;
  std::chrono::milliseconds answer_timeout;
  WebrtcSenderPrepare prepare;
  AsyncMutex inbound_lock;
  // The answers a stream given up on still owes, under `inbound_lock`. The
  // receiver answers in order, behind every byte the channel still held
  // when the stream was given up (a user's pause, a stalled buffer), so on a
  // slow path they come after this side has moved on; read as the next
  // stream's or request's answer they would answer the wrong question.
  struct Owed {
    std::size_t answers = 0;
    // The stream ended on this side's own account: the receiver may have
    // refused it mid-body meanwhile, an answer ahead of the stream-end's.
    bool refusal_may_lead = false;
  } owed;
  // Bumped by the channel's buffered-amount-low event.
  platform::Watch<std::uint64_t> buffered_low{0};
  std::atomic<std::uint64_t> low_events{0};

  std::uint64_t now() const { return env.clock->mono_ms(); }
  std::uint64_t after(std::chrono::milliseconds d) const { return now() + static_cast<std::uint64_t>(d.count()); }

  // The next message before `deadline`, the queue's end, or the deadline.
  asio::awaitable<std::pair<Waited, crypto::Bytes>> next_message(std::uint64_t deadline) {
    for (;;) {
      auto sub = peer.inbound->subscribe();
      if (auto m = peer.inbound->try_pop()) co_return std::pair{Waited::Message, std::move(*m)};
      if (peer.inbound->closed()) co_return std::pair{Waited::Closed, crypto::Bytes{}};
      if (now() >= deadline) co_return std::pair{Waited::TimedOut, crypto::Bytes{}};
      (void)co_await with_timeout(*env.clock, deadline, sub.changed());
    }
  }

  // Completes once ICE has failed.
  asio::awaitable<void> ice_fails() {
    auto sub = peer.ice_failed->subscribe();
    while (!peer.ice_failed->get()) {
      if (co_await sub.changed() != platform::WatchWake::Changed) {
        // The watch is gone or the wait cancelled: never report a failure.
        platform::Watch<bool> never{false};
        auto s = never.subscribe();
        (void)co_await s.changed();
        co_return;
      }
    }
  }

  // Waits until the buffered amount is at or below `threshold`; fails when it
  // has not decreased at all for `stall`.
  asio::awaitable<Result<void>> drain(std::uint64_t threshold, std::chrono::milliseconds stall) {
    std::uint64_t amount = peer.channel->buffered_amount();
    if (amount <= threshold) co_return Result<void>{};
    std::uint64_t remembered = amount;
    std::uint64_t since = now();
    for (;;) {
      auto sub = buffered_low.subscribe();
      (void)co_await with_timeout(*env.clock, after(env.timings.drain_recheck), sub.changed());
      amount = peer.channel->buffered_amount();
      if (amount <= threshold) co_return Result<void>{};
      if (amount < remembered) {
        remembered = amount;
        since = now();
      } else if (now() - since > static_cast<std::uint64_t>(stall.count())) {
        co_return fail(ErrorKind::Transport, fmt::format("webrtc stream stalled: {} bytes buffered, no drain in {}",
                                                         amount, duration_text(stall)));
      }
    }
  }

  // A request's silence watchdog: its failure once sent data stops leaving.
  asio::awaitable<QvError> watchdog() {
    for (;;) {
      if (!co_await drain(0, env.timings.silence)) {
        log::debug(kSendTarget, "webrtc sender: path silent while waiting for an answer",
                   {{"bound_ms", env.timings.silence.count()}});
        co_return QvError{ErrorKind::Transport, silence_text("the request", env.timings.silence)};
      }
      co_await env.clock->sleep_until(after(env.timings.probe_interval));
      if (!peer.channel->send(encode_dc_frame(DcKind::Probe, {}))) {
        // Stops watching for the rest of this request.
        platform::Watch<bool> never{false};
        auto s = never.subscribe();
        (void)co_await s.changed();
        co_return QvError{ErrorKind::Cancelled, {}};
      }
    }
  }

  // A step of a stream, noted when it took longer than the slow-step bound.
  template <class T>
  asio::awaitable<T> watched(std::string_view label, asio::awaitable<T> step) {
    const std::uint64_t start = now();
    T out = co_await std::move(step);
    const std::uint64_t took = now() - start;
    if (took > static_cast<std::uint64_t>(env.timings.slow_step.count())) {
      log::debug(kSendTarget, "webrtc stream: wait passed 2 s", {{"wait", label}});
      log::debug(kSendTarget, "webrtc stream: long wait ended", {{"wait", label}, {"ms", took}});
    }
    co_return out;
  }

  void take_owed(const crypto::Bytes& answer) {
    if (owed.answers > 0) --owed.answers;
    if (std::exchange(owed.refusal_may_lead, false) && is_mid_body_refusal(answer)) ++owed.answers;
  }

  // The answer to what was last sent: the next message, else, once the
  // channel has handed over every byte ahead of it, the next within the
  // answer bound. None when the channel closed, its buffer stalled or the
  // bound passed; `label` says which.
  asio::awaitable<std::optional<crypto::Bytes>> answer_behind_buffer(std::string& label) {
    using namespace asio::experimental::awaitable_operators;
    auto first = co_await (next_message(after(std::chrono::hours(24))) || drain(0, answer_timeout));
    if (first.index() == 0) {
      auto& [how, m] = std::get<0>(first);
      if (how == Waited::Message) {
        label = "answered";
        co_return std::move(m);
      }
      label = "channel-closed";
      co_return std::nullopt;
    }
    if (!std::get<1>(first)) {
      label = "drain-stalled";
      co_return std::nullopt;
    }
    auto [how, m] = co_await next_message(after(answer_timeout));
    if (how == Waited::Message) {
      label = "answered";
      co_return std::move(m);
    }
    label = how == Waited::Closed ? "channel-closed" : "timed-out";
    co_return std::nullopt;
  }

  // Before anything new is asked, under `inbound_lock`: the answers an
  // earlier stream still owes are taken, however far behind the buffer.
  asio::awaitable<void> settle_owed_answers() {
    if (owed.answers == 0) co_return;
    const std::uint64_t start = now();
    std::uint64_t taken = 0;
    std::string label = "answered";
    while (owed.answers > 0) {
      auto m = co_await answer_behind_buffer(label);
      if (!m) {
        owed = {};
        break;
      }
      take_owed(*m);
      ++taken;
    }
    log::debug(kSendTarget, "webrtc stream: answers owed by an earlier stream taken",
               {{"taken", taken}, {"last", label}, {"ms", now() - start}});
  }

  // After a terminal failure: a stream-end, then the answers owed that come
  // within the owed-answer window; the rest are taken before the next ask.
  asio::awaitable<void> drain_owed_answers(Owed owing) {
    (void)peer.channel->send(encode_dc_frame(DcKind::StreamEnd, {}));
    owed = owing;
    const std::uint64_t start = now();
    const std::uint64_t deadline = after(answer_timeout);
    std::uint64_t drained = 0;
    while (owed.answers > 0) {
      const std::uint64_t window = std::min(deadline, after(env.timings.owed_answer_window));
      auto [how, m] = co_await next_message(window);
      if (how == Waited::Closed) owed = {};
      if (how != Waited::Message) break;
      take_owed(m);
      ++drained;
      if (now() >= deadline) break;
    }
    log::debug(kSendTarget, "webrtc stream: terminal END sent, owed answers drained",
               {{"drained", drained}, {"still_owed", owed.answers}, {"ms", now() - start}});
  }

  asio::awaitable<DataResult<bool>> stream(ports::FileId file, std::string token, std::uint64_t offset,
                                           std::uint64_t declared_len, std::shared_ptr<ports::BodySource> body);
};

SenderLane::SenderLane(WebrtcEnv env, EstablishedPeer peer, std::chrono::milliseconds answer_timeout,
                       WebrtcSenderPrepare prepare)
    : impl_(std::make_shared<Impl>(env, std::move(peer), answer_timeout, std::move(prepare))), env_(std::move(env)) {
  std::weak_ptr<Impl> weak = impl_;
  impl_->peer.channel->on_buffered_amount_low([weak] {
    if (auto i = weak.lock()) i->buffered_low.publish(++i->low_events);
  });
}

SenderLane::~SenderLane() {
  impl_->peer.channel->on_buffered_amount_low({});
  if (impl_->peer.inbound) impl_->peer.inbound->close_receiver();
}

asio::awaitable<Result<crypto::Bytes>> SenderLane::webrtc_request(std::vector<crypto::Bytes> frames,
                                                                  std::chrono::milliseconds timeout, bool watchdog) {
  using namespace asio::experimental::awaitable_operators;
  auto impl = impl_;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i > 0) {
      auto room = co_await impl->drain(impl->env.timings.buffered_ceiling, impl->env.timings.buffer_stall);
      if (!room) co_return std::unexpected(std::move(room.error()));
    }
    if (auto sent = impl->peer.channel->send(frames[i]); !sent) {
      co_return fail(ErrorKind::Transport, fmt::format("webrtc send: {}", sent.error().text));
    }
  }
  frames.clear();
  auto guard = co_await impl->inbound_lock.lock();
  co_await impl->settle_owed_answers();
  const std::uint64_t deadline = impl->after(timeout);
  if (!watchdog) {
    auto r = co_await (impl->next_message(deadline) || impl->ice_fails());
    if (r.index() == 1) co_return fail(ErrorKind::Transport, "webrtc ice failed");
    auto& [how, m] = std::get<0>(r);
    if (how == Waited::Closed) co_return fail(ErrorKind::Transport, "webrtc channel closed");
    if (how == Waited::TimedOut) co_return fail(ErrorKind::Transport, "webrtc response timed out");
    co_return std::move(m);
  }
  auto r = co_await (impl->next_message(deadline) || impl->ice_fails() || impl->watchdog());
  if (r.index() == 1) co_return fail(ErrorKind::Transport, "webrtc ice failed");
  if (r.index() == 2) co_return std::unexpected(std::get<2>(std::move(r)));
  auto& [how, m] = std::get<0>(r);
  if (how == Waited::Closed) co_return fail(ErrorKind::Transport, "webrtc channel closed");
  if (how == Waited::TimedOut) co_return fail(ErrorKind::Transport, "webrtc response timed out");
  co_return std::move(m);
}

asio::awaitable<DataResult<ports::PrepareUploadReply>> SenderLane::prepare_upload(
    ports::SessionId session, ports::SessionPubKey session_pub_key, std::vector<transfer::FileMeta> files) {
  if (!impl_->prepare) co_return transport_fail("webrtc prepare is not installed");
  co_return co_await impl_->prepare(*this, session, session_pub_key, std::move(files));
}

asio::awaitable<DataResult<bool>> SenderLane::upload(ports::SessionId, ports::FileId file, std::string token,
                                                     std::uint64_t offset, crypto::Bytes body) {
  auto frame = encode_dc_envelope_frame(DcKind::Upload, file, offset, token, body);
  if (frame.size() > kDcMessageLimit) {
    co_return transport_fail(fmt::format("upload envelope is {} bytes, above the {} byte datachannel message limit",
                                         frame.size(), kDcMessageLimit));
  }
  std::vector<crypto::Bytes> frames;
  frames.push_back(std::move(frame));
  auto answer = co_await webrtc_request(std::move(frames), impl_->answer_timeout, false);
  if (!answer) co_return transport_fail(answer.error().text);
  auto checked = check_status_answer(*answer, "unexpected webrtc response to upload", offset);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  co_return true;
}

asio::awaitable<DataResult<bool>> SenderLane::upload_stream(ports::SessionId, ports::FileId file, std::string token,
                                                            std::uint64_t offset, std::uint64_t declared_len,
                                                            std::shared_ptr<ports::BodySource> body) {
  auto impl = impl_;
  co_return co_await impl->stream(file, std::move(token), offset, declared_len, std::move(body));
}

asio::awaitable<DataResult<bool>> SenderLane::Impl::stream(ports::FileId file, std::string token, std::uint64_t offset,
                                                           std::uint64_t declared_len,
                                                           std::shared_ptr<ports::BodySource> body) {
  using namespace asio::experimental::awaitable_operators;
  enum class Outcome : std::uint8_t { Delivered, Replayable, Terminal };
  const std::uint64_t began = now();
  const std::string file_text = crypto::hex_lower(file);
  auto finish = [&](Outcome o, const DataPlaneError* e) {
    log::debug(kSendTarget, "webrtc stream: stream outcome",
               {{"file", file_text},
                {"outcome", o == Outcome::Delivered ? "delivered" : o == Outcome::Replayable ? "replayable" : "terminal"},
                {"error", e ? ports::debug_data_plane_error(*e) : std::string()},
                {"ms", now() - began}});
  };
  auto replayable = [&](DataPlaneError e) -> DataResult<bool> {
    finish(Outcome::Replayable, &e);
    return ports::data_fail(std::move(e));
  };
  // `owing`: the answers the receiver still owes once the stream-end goes.
  auto terminal = [&](DataPlaneError e, Owed owing = Owed{1, true}) -> asio::awaitable<DataResult<bool>> {
    if (!e.text.starts_with(kSilent)) co_await drain_owed_answers(owing);
    finish(Outcome::Terminal, &e);
    co_return ports::data_fail(std::move(e));
  };

  auto guard = co_await watched("inbound-lock", inbound_lock.lock());
  peer.channel->set_buffered_amount_low_threshold(env.timings.buffered_low);
  co_await settle_owed_answers();
  std::uint64_t stale = 0;
  while (peer.inbound->try_pop()) ++stale;

  auto begin = encode_dc_envelope_frame(DcKind::StreamBegin, file, offset, token, {});
  if (auto sent = peer.channel->send(begin); !sent) {
    co_return replayable(DataPlaneError::transport(fmt::format("webrtc stream arm: {}", sent.error().text)));
  }
  log::debug(kSendTarget, "webrtc stream: stream-begin sent",
             {{"file", file_text}, {"offset", offset}, {"content_length", declared_len}, {"stale", stale}});
  const std::uint64_t begin_sent = now();
  auto armed = co_await (next_message(after(answer_timeout)) || ice_fails());
  const bool ice_failed = armed.index() == 1;
  const Waited how = ice_failed ? Waited::Closed : std::get<0>(armed).first;
  log::debug(kSendTarget, "webrtc stream: stream-begin ack",
             {{"ack", how == Waited::Message ? "answered" : how == Waited::TimedOut ? "timed-out" : "channel-closed"},
              {"ms", now() - begin_sent}});
  if (how == Waited::TimedOut) {
    DataPlaneError failed = DataPlaneError::transport("webrtc stream arm timed out");
    // The stream-begin's answer is owed as well as the stream-end's.
    co_return co_await terminal(std::move(failed), Owed{2, false});
  }
  if (how == Waited::Closed) co_return replayable(DataPlaneError::transport("webrtc channel closed"));
  if (auto ok = check_status_answer(std::get<0>(armed).second, "unexpected webrtc response to stream", offset); !ok) {
    co_return replayable(std::move(ok.error()));
  }

  // The body.
  std::uint64_t bytes = 0;
  std::uint64_t frames = 0;
  const std::uint64_t body_started = now();
  for (std::uint64_t index = 0;; ++index) {
    if (auto spoke = peer.inbound->try_pop()) {
      auto ok = check_status_answer(*spoke, "unexpected webrtc response to stream", offset);
      {
        DataPlaneError failed = ok ? DataPlaneError::transport("unexpected mid-stream ack") : std::move(ok.error());
        co_return co_await terminal(std::move(failed), Owed{1, false});
      }
    }
    const std::uint64_t asked = now();
    auto chunk = co_await body->next_chunk(index);
    if (now() - asked > static_cast<std::uint64_t>(env.timings.slow_step.count())) {
      log::debug(kSendTarget, "webrtc stream: frame source took over 2 s", {{"index", index}, {"ms", now() - asked}});
    }
    if (!chunk) {
      DataPlaneError failed = std::move(chunk.error());
      co_return co_await terminal(std::move(failed));
    }
    if (!*chunk) {
      if (bytes != declared_len) {
        DataPlaneError failed =
            DataPlaneError::transport(fmt::format("streamed body is {} bytes, declared {}", bytes, declared_len));
        co_return co_await terminal(std::move(failed));
      }
      log::debug(kSendTarget, "webrtc stream: body pushed",
                 {{"bytes", bytes}, {"frames", frames}, {"ms", now() - body_started}});
      break;
    }
    const auto data = **chunk;
    if (bytes + data.size() > declared_len) {
      DataPlaneError failed = DataPlaneError::transport("streamed body exceeds declared content-length");
      co_return co_await terminal(std::move(failed));
    }
    for (std::size_t at = 0; at < data.size(); at += kDcStreamSlice) {
      if (auto room = co_await watched("buffer-room", drain(env.timings.buffered_ceiling, env.timings.buffer_stall));
          !room) {
        DataPlaneError failed = DataPlaneError::transport(room.error().text);
        co_return co_await terminal(std::move(failed));
      }
      const auto slice = data.subspan(at, std::min(kDcStreamSlice, data.size() - at));
      if (peer.ice_failed->get()) {
        DataPlaneError failed = DataPlaneError::transport("webrtc ice failed");
        co_return co_await terminal(std::move(failed));
      }
      if (auto sent = peer.channel->send(encode_dc_frame(DcKind::StreamData, slice)); !sent) {
        DataPlaneError failed = DataPlaneError::transport(fmt::format("webrtc stream chunk: {}", sent.error().text));
        co_return co_await terminal(std::move(failed));
      }
    }
    bytes += data.size();
    ++frames;
  }

  if (auto sent = peer.channel->send(encode_dc_frame(DcKind::StreamEnd, {})); !sent) {
    DataPlaneError failed = DataPlaneError::transport(fmt::format("webrtc stream end: {}", sent.error().text));
    co_return co_await terminal(std::move(failed));
  }
  log::debug(kSendTarget, "webrtc stream: stream-end sent");
  const std::uint64_t end_sent = now();
  // The answer, or the channel drained (then the answer within the bound).
  std::string label;
  std::optional<crypto::Bytes> answer = co_await answer_behind_buffer(label);
  if (!answer) label += "-taken-as-delivered";
  log::debug(kSendTarget, "webrtc stream: stream-end ack", {{"ack", label}, {"ms", now() - end_sent}});
  if (!answer) {
    // Nothing proves the stream arrived: the receiver's file verdict decides.
    finish(Outcome::Delivered, nullptr);
    co_return false;
  }
  if (auto ok = check_status_answer(*answer, "unexpected webrtc response to stream", offset); !ok) {
    finish(Outcome::Terminal, &ok.error());
    co_return std::unexpected(std::move(ok.error()));
  }
  finish(Outcome::Delivered, nullptr);
  co_return true;
}

asio::awaitable<void> SenderLane::close() {
  co_await close_peer_connection(env_, impl_->peer.pc, impl_->peer.inbound);
}

}  // namespace qv::transports::webrtc
