#include "core/services/quick_share/quick_rendezvous.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/watch.h"
#include "core/services/quick_share/quick_share_service_internal.h"

namespace qv::quick_share {

namespace detail_quick_rendezvous {
constexpr std::uint64_t kFirstWaitMs = 2'000;
}  // namespace detail_quick_rendezvous
using namespace detail_quick_rendezvous;

TypedCodeWait::TypedCodeWait() : delivered_(std::make_unique<platform::Watch<bool>>(false)) {}
TypedCodeWait::~TypedCodeWait() = default;

bool TypedCodeWait::deliver(Result<std::string> outcome) {
  const bool taken = state_.with([&](State& s) {
    if (s.gone || s.delivered) return false;
    s.outcome = std::move(outcome);
    s.delivered = true;
    return true;
  });
  if (taken) delivered_->publish(true);
  return taken;
}

std::optional<Result<std::string>> TypedCodeWait::take() {
  return state_.with([](State& s) { return std::exchange(s.outcome, std::nullopt); });
}

void TypedCodeWait::leave() {
  state_.with([](State& s) { s.gone = true; });
}

void QuickRendezvousSlot::arm(RendezvousArm arm) {
  slot_.with([&](Slot& s) {
    s.target = std::move(arm.target);
    s.token = arm.token;
    s.expiry = arm.expiry;
    s.refusal.reset();
  });
}

void QuickRendezvousSlot::clear() {
  slot_.with([](Slot& s) { s.target.reset(); });
}

void QuickRendezvousSlot::clear_if(const nearby::RendezvousToken& token) {
  slot_.with([&](Slot& s) {
    if (s.token == token) s.target.reset();
  });
}

bool QuickRendezvousSlot::armed() const {
  return slot_.with([](const Slot& s) { return s.target.has_value(); });
}

bool QuickRendezvousSlot::refusal_recorded() const {
  return slot_.with([](const Slot& s) { return s.refusal.has_value(); });
}

SightingVerdict QuickRendezvousSlot::on_sighting(std::string_view peripheral, const nearby::RendezvousToken& token,
                                                 std::uint64_t unix_now, std::uint64_t mono_now,
                                                 std::optional<RendezvousArm>& taken) {
  auto verdict = slot_.with([&](Slot& s) {
    if (!s.target || s.token != token || unix_now >= s.expiry) return SightingVerdict::NoMatch;
    if (s.refusal && s.refusal->peripheral == peripheral && mono_now < s.refusal->deadline)
      return SightingVerdict::BackingOff;
    taken = RendezvousArm{std::move(*s.target), s.token, s.expiry};
    s.target.reset();
    return SightingVerdict::Dial;
  });
  if (verdict == SightingVerdict::BackingOff)
    log::debug(detail_quick_share_service::kLog, "quick-share rendezvous token sighted — still backing off the last refused dial to it",
               {{"peripheral", std::string(peripheral.substr(0, 16))}});
  if (verdict == SightingVerdict::Dial) log::debug(detail_quick_share_service::kLog, "quick-share rendezvous token sighted — dialing");
  return verdict;
}

std::uint64_t QuickRendezvousSlot::note_refusal_locked(Slot& s, std::string_view peripheral, std::uint64_t mono_now) {
  std::uint32_t n = 1;
  if (s.refusal && s.refusal->peripheral == peripheral)
    n = s.refusal->refusals == std::numeric_limits<std::uint32_t>::max() ? s.refusal->refusals : s.refusal->refusals + 1;
  const std::uint64_t wait = kFirstWaitMs << std::min<std::uint32_t>(n - 1, 3);
  s.refusal = Refusal{std::string(peripheral), mono_now + wait, n};
  if (n == 1)
    log::debug(detail_quick_share_service::kLog, fmt::format("quick-share rendezvous dial refused — waiting {}s before the next one", wait / 1000));
  else
    log::warn(detail_quick_share_service::kLog, fmt::format("the radio refused this quick-share rendezvous dial again — waiting {}s before the next one",
                                wait / 1000),
              {{"refusals", n}});
  return wait;
}

std::uint64_t QuickRendezvousSlot::note_refusal(std::string_view peripheral, std::uint64_t mono_now) {
  return slot_.with([&](Slot& s) { return note_refusal_locked(s, peripheral, mono_now); });
}

bool QuickRendezvousSlot::rearm_after_refusal(std::string_view peripheral, RendezvousArm& arm, std::uint64_t unix_now,
                                              std::uint64_t mono_now) {
  return slot_.with([&](Slot& s) {
    if (unix_now >= arm.expiry || s.target) return false;
    s.target = std::move(arm.target);
    s.token = arm.token;
    s.expiry = arm.expiry;
    (void)note_refusal_locked(s, peripheral, mono_now);
    return true;
  });
}

std::optional<ScannedQrTarget> QuickRendezvousSlot::take_expired_scan(const nearby::RendezvousToken& token,
                                                                      std::uint64_t unix_now) {
  return slot_.with([&](Slot& s) -> std::optional<ScannedQrTarget> {
    if (!s.target || s.token != token || unix_now < s.expiry) return std::nullopt;
    auto* scan = std::get_if<ScannedQrTarget>(&*s.target);
    if (!scan) return std::nullopt;
    auto out = std::move(*scan);
    s.target.reset();
    return out;
  });
}

bool QuickRendezvousSlot::holds_scan(const nearby::RendezvousToken& token) const {
  return slot_.with([&](const Slot& s) {
    return s.target && s.token == token && std::holds_alternative<ScannedQrTarget>(*s.target);
  });
}

void QuickRendezvousSlot::set_pending(PendingQuickCode pending) {
  pending_.with([&](auto& p) { p = std::move(pending); });
}

std::optional<PendingQuickCode> QuickRendezvousSlot::take_pending(std::string_view peripheral) {
  return pending_.with([&](auto& p) -> std::optional<PendingQuickCode> {
    if (!p || p->peripheral != peripheral) return std::nullopt;
    return std::exchange(p, std::nullopt);
  });
}

void QuickRendezvousSlot::clear_pending() {
  pending_.with([](auto& p) { p.reset(); });
}

}  // namespace qv::quick_share
