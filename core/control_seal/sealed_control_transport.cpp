/*
 * Wraps an inner control transport so that messages leave as sealed frames and arriving frames are
 * opened, checked and decoded before a caller sees them. Sending encodes a message to a line,
 * seals it under the seal state and hands the inner transport a carrier message. Receiving loops
 * over the inner transport: `inbound` sorts carriers from plaintext, `inbound_frame` opens
 * carriers, and an empty result sends the loop round again. Lines refused before opening and
 * frames refused by the seal state add to one counter, `run_`, which an accepted frame sets back
 * to zero.
 */
#include "core/control_seal/sealed_control_transport.h"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/control_seal/control_seal_frame_format.h"
#include "core/control_seal/log_target.h"
#include "core/control_seal/plaintext_kinds.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/utf8.h"
#include "core/obs/fatal.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/obs/text_clip.h"
#include "core/wires/control/control_codec.h"

namespace qv::control_seal {

namespace asio = boost::asio;
using wires::ControlKind;
using wires::ControlMessage;

namespace {

// Consecutive inbound drops after which the line is taken to be out of step
// with the peer (wrong key, lost context) rather than under a passing attack.
constexpr std::uint64_t kDesyncRunLimit = 100;

// Shared by both drop paths, so the error reads the same whichever drop came last. Nothing resets
// the run here: a caller that reads on after the error for 100 gets it again at the next drop,
// with 101.
std::unexpected<QvError> desynchronised(std::uint64_t run) {
  return fail(ErrorKind::Protocol,
              fmt::format("control-seal conn desynchronised: {} consecutive inbound frames dropped", run));
}

}  // namespace

std::string short_id_or_unknown(std::string_view id) {
  if (id.empty()) return "unknown";
  return std::string(id.substr(0, utf8_prefix_bytes(id, 8)));
}

Result<std::unique_ptr<SealedControlTransport>> SealedControlTransport::create(
    std::shared_ptr<ports::ControlTransport> inner, crypto::KeyView secret, wire::ExchangeValue mine,
    wire::ExchangeValue peer, wire::LaneId lane) {
  if (!inner) fatal("sealed control transport over nothing");
  // The order of the two values decides the direction, so each end passes its own value first. If
  // both ends passed them in the same order they would seal in the same direction and refuse each
  // other's frames.
  auto state = make_control_seal_state(secret, {}, mine, peer);
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<SealedControlTransport>(new SealedControlTransport(
      std::move(inner), std::move(*state), short_id_or_unknown(crypto::hex_lower(peer)), lane));
}

std::unique_ptr<SealedControlTransport> SealedControlTransport::over_context(std::shared_ptr<ports::ControlTransport> inner,
                                                                           std::shared_ptr<ControlSealState> state,
                                                                           std::string peer_tag, wire::LaneId lane) {
  if (!inner || !state) fatal("sealed control transport over nothing");
  return std::unique_ptr<SealedControlTransport>(
      new SealedControlTransport(std::move(inner), std::move(state), std::move(peer_tag), lane));
}

SealedControlTransport::SealedControlTransport(std::shared_ptr<ports::ControlTransport> inner,
                                               std::shared_ptr<ControlSealState> state, std::string peer_tag,
                                               wire::LaneId lane)
    : inner_(std::move(inner)), state_(std::move(state)), peer_tag_(std::move(peer_tag)), lane_(lane) {}

// Sealing, the lane check on received frames and the armed test all take the lane from here. Both
// ends must arrive at the same id, or each drops the other's frames as belonging to another lane.
wire::LaneId SealedControlTransport::lane_id() const { return wire::is_no_lane(lane_) ? inner_->lane_id() : lane_; }

asio::awaitable<void> SealedControlTransport::flush() { co_await inner_->flush(); }

namespace {

// Lets `send`, which is not a coroutine, report a failure it already knows. The status is taken by
// value so that the coroutine frame owns it until it is awaited.
asio::awaitable<Status> ready(Status s) { co_return s; }

}  // namespace

// Not a coroutine itself: the line is sealed when send is called, and the
// inner transport's awaitable is handed back as it is.
asio::awaitable<Status> SealedControlTransport::send(ControlMessage msg) {
  const ControlKind kind = wires::control_message_kind(msg);
  if (is_plaintext_kind(kind)) return inner_->send(std::move(msg));

  Result<std::string> line = wires::encode_control_line(msg);
  if (!line) return ready(std::unexpected(std::move(line.error())));
  // The counter is spent here, even if the returned awaitable is never run. Frames are therefore
  // numbered in the order of the calls to `send`, not in the order in which the awaitables are
  // run.
  const crypto::Bytes frame = seal_control_frame(*state_, lane_id(), crypto::as_bytes(*line));
  log::debug(kLogTarget, "sealed a control line",
             {{"bytes", line->size() + format::kHeaderSize}, {"ty", wires::control_kind_tag(kind)}});
  return inner_->send(wires::Sealed{wires::SealedEnvelope{crypto::base64url_encode(frame)}});
}

asio::awaitable<Result<ControlMessage>> SealedControlTransport::recv() {
  for (;;) {
    Result<ControlMessage> got = co_await inner_->recv();
    if (!got) co_return got;
    Result<std::optional<ControlMessage>> step = inbound(std::move(*got));
    if (!step) co_return std::unexpected(std::move(step.error()));
    // An empty step means the line was dropped or skipped, so one call may consume many lines
    // before it returns.
    if (*step) co_return std::move(**step);
  }
}

Result<std::optional<ControlMessage>> SealedControlTransport::inbound(ControlMessage msg) {
  const ControlKind kind = wires::control_message_kind(msg);
  if (auto* sealed = std::get_if<wires::Sealed>(&msg)) return inbound_frame(sealed->payload.frame);
  if (is_plaintext_kind(kind)) return std::optional<ControlMessage>(std::move(msg));

  const std::string_view tag = wires::control_kind_tag(kind);
  if (kind == ControlKind::SessionHello || kind == ControlKind::SessionAck) {
    // Before the peer's first sealed frame on this lane it may not have
    // switched to sealing yet; afterwards a plaintext one is a downgrade.
    if (!state_->lane_armed(lane_id())) return std::optional<ControlMessage>(std::move(msg));
    // Counted here and not in `drop_line`, because that function also serves bad carriers, which
    // are not plaintext and must not move this metric.
    obs::bump(obs::names::kDroppedPlaintext);
    Status s = drop_line(fmt::format("plaintext '{}' on armed sealed-required conn (post-KEX downgrade)", tag));
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<ControlMessage>();
  }
  obs::bump(obs::names::kDroppedPlaintext);
  Status s = drop_line(fmt::format("plaintext '{}' on sealed-required conn", tag));
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<ControlMessage>();
}

Result<std::optional<ControlMessage>> SealedControlTransport::inbound_frame(std::string& frame_text) {
  const auto dropped = [this](std::string_view reason) -> Result<std::optional<ControlMessage>> {
    Status s = drop_line(reason);
    if (!s) return std::unexpected(std::move(s.error()));
    return std::optional<ControlMessage>();
  };

  // The frame text is read once: decoded over itself.
  auto frame = crypto::base64url_decode_in_place(frame_text);
  if (!frame) return dropped("sealed carrier frame is not valid base64");
  // The reads of version, lane and counter below take the header for granted, so this test has to
  // come before them.
  if (!format::has_frame_start(*frame)) return dropped("sealed carrier does not hold a control-seal frame");
  // Only a frame of the version we know has its lane where we look; others
  // are refused by the check below.
  if ((*frame)[format::kVersionOffset] == format::kVersion && format::read_lane(*frame) != lane_id()) {
    // Refused before the seal state sees the frame, so a stray frame leaves the shared state
    // untouched. It counts towards the run but not as a rejected replay.
    return dropped("sealed frame belongs to another lane");
  }

  Result<ControlSealFrame> accepted = control_seal_accept_frame(*state_, *frame);
  if (!accepted) {
    // Moves for every refusal by the seal state, not only for replays: a wrong direction, an
    // unsupported version and a failed tag count here too.
    obs::bump(obs::names::kReplaysRejected);
    const std::uint64_t run = run_.fetch_add(1, std::memory_order_relaxed) + 1;
    const std::uint64_t counter = format::read_counter(*frame);
    const std::optional<std::uint64_t> high = seal_window_high_water(*state_);
    // Without a high-water mark the field is left out, since a logged 0 would read as counter 0
    // having been accepted. `frame_counter` comes from the header of a refused frame, so it is
    // only what that frame claims.
    const auto warn = [&](std::string_view message) {
      if (high) {
        log::warn(kLogTarget, message,
                  {{"peer", peer_tag_}, {"frame_counter", counter}, {"recv_high_water", *high}, {"run", run}});
      } else {
        log::warn(kLogTarget, message, {{"peer", peer_tag_}, {"frame_counter", counter}, {"run", run}});
      }
    };
    warn(fmt::format("dropped inbound sealed control frame: {}", accepted.error().text));
    if (run >= kDesyncRunLimit) {
      warn("control-seal session desynchronised: sustained run of frames that will not open");
      return desynchronised(run);
    }
    return std::optional<ControlMessage>();
  }
  // The reset comes before the content is checked: a frame that opened shows that key and lane
  // match, even if its text turns out to be no message.
  run_.store(0, std::memory_order_relaxed);

  const std::string_view text(reinterpret_cast<const char*>(accepted->plaintext.data()),
                              accepted->plaintext.size());
  if (!is_valid_utf8(text)) {
    // From here on a failure is returned at once instead of being counted as a drop. It ends this
    // call only; the next `recv` reads the following line.
    return fail(ErrorKind::Protocol,
                fmt::format("sealed control line not utf-8: invalid byte sequence in {} bytes", text.size()));
  }
  Result<wires::ParsedControlLine> parsed = wires::parse_control_line(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (const auto* unknown = std::get_if<wires::UnknownControlKind>(&*parsed)) {
    log::debug(kLogTarget, "skipped unknown control line kind (forward-compat)", {{"ty", unknown->type}});
    return std::optional<ControlMessage>();
  }
  return std::optional<ControlMessage>(std::move(std::get<ControlMessage>(*parsed)));
}

Status SealedControlTransport::drop_line(std::string_view reason) {
  log::warn(kLogTarget, "dropped inbound control line", {{"reason", reason}});
  // `fetch_add` gives the value before the addition, so 1 is added to include this drop: with 99
  // drops behind it, this one makes 100 and returns the error.
  const std::uint64_t run = run_.fetch_add(1, std::memory_order_relaxed) + 1;
  if (run >= kDesyncRunLimit) return desynchronised(run);
  return {};
}

}  // namespace qv::control_seal
