#include "core/services/sessions/guidance/service/path_switch.h"

#include <array>
#include <atomic>

#include "core/domain/saturating.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"

namespace qv::sessions::guidance {
namespace detail_path_switch {

constexpr std::string_view kTarget = "qv::svc::sessions";
constexpr std::array<std::string_view, 4> kReasonTexts{"blocked", "user-choice", "peer-declined",
                                                       "transfer-declined"};

std::atomic<std::uint64_t>& prompt_wait_total() {
  static std::atomic<std::uint64_t> total{0};
  return total;
}

}  // namespace detail_path_switch

std::string_view switch_reason_text(SwitchReason reason) {
  return detail_path_switch::kReasonTexts[static_cast<std::size_t>(reason)];
}

std::uint8_t parse_switch_reason(std::string_view text) {
  const auto& texts = detail_path_switch::kReasonTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<std::uint8_t>(i);
  }
  return kUnknownSwitchReason;
}

wires::PathSwitch new_path_switch(GuidedLane lane, SwitchReason reason) {
  wires::PathSwitch out;
  out.path = std::string(guided_lane_text(lane));
  out.reason = std::string(switch_reason_text(reason));
  return out;
}

QvError declined_error(Decliner who) {
  return QvError{ErrorKind::Transport,
                 std::string("the transfer was declined: ") + (who == Decliner::Local ? "Local" : "Peer")};
}

boost::asio::awaitable<bool> send_path_switch(ports::ControlTransport& wire, wires::PathSwitch msg,
                                              std::string transfer_id, GuidanceRegistry& registry) {
  msg.seq = registry.next_switch_seq(transfer_id);
  msg.session_id = transfer_id;
  wires::ControlMessage line = std::move(msg);
  if (co_await wire.send(std::move(line))) {
    obs::bump("guidance.switches_sent");
    co_return true;
  }
  registry.clear_failed_lanes(transfer_id);
  log::debug(detail_path_switch::kTarget, "path switch not delivered: no live control wire",
             {{"session", transfer_id.substr(0, 8)}});
  co_return false;
}

boost::asio::awaitable<void> send_path_hold(std::shared_ptr<ports::ControlTransport> wire, std::string transfer_id) {
  using detail_path_switch::kTarget;
  if (!wire) co_return;
  const std::string session = transfer_id.substr(0, 8);
  if (!wire->is_sealed()) {
    log::debug(kTarget, "path hold not sent: control wire is not sealed", {{"session", session}});
    co_return;
  }
  wires::ControlMessage hold = wires::PathHold{std::move(transfer_id)};
  if (auto sent = co_await wire->send(std::move(hold)); !sent) {
    log::debug(kTarget, "path hold not delivered: no live control wire", {{"session", session}});
  }
}

void add_prompt_wait(std::chrono::nanoseconds waited) { add_prompt_wait(detail_path_switch::prompt_wait_total(), waited); }

void add_prompt_wait(std::atomic<std::uint64_t>& total, std::chrono::nanoseconds waited) {
  if (waited.count() <= 0) return;
  const auto add = static_cast<std::uint64_t>(waited.count());
  std::uint64_t cur = total.load(std::memory_order_relaxed);
  std::uint64_t next;
  do {
    next = add_saturating(cur, add);
  } while (!total.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

std::uint64_t prompt_wait_total_ns() { return detail_path_switch::prompt_wait_total().load(std::memory_order_relaxed); }

}  // namespace qv::sessions::guidance
