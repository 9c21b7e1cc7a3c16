/*
 * Decides when a policy check may start and turns a fetched policy into a verdict for the running
 * build. set_build has to come first: until then begin_check refuses and apply_policy reports
 * nothing. A caller then asks begin_check, fetches, and hands the body to apply_policy, which
 * returns a notice only on a change.
 */
#include "core/services/app_update/app_update_state.h"

namespace qv::app_update {

UpdateNotice client_policy_verdict(BuildPlatform platform, std::uint32_t build, const wires::ClientPolicyBody& policy) {
  std::optional<wires::Thresholds> t;
  if (platform == BuildPlatform::Android) t = policy.android;
  else if (platform == BuildPlatform::Ios) t = policy.ios;
  else return {};
  // A platform the policy leaves out gets default thresholds, which give no verdict.
  const wires::Thresholds applied = t.value_or(wires::Thresholds{});
  // Tested first because a build below both thresholds must come out as required, not merely
  // available.
  if (build < applied.required_below) return {applied.required_below, UpdateVerdict::Required};
  if (build < applied.available_below) return {applied.available_below, UpdateVerdict::Available};
  return {};
}

void AppUpdateState::set_build(BuildPlatform platform, std::uint32_t build) {
  fields_.with([&](Fields& f) {
    f.platform = platform;
    f.build = build;
  });
}

void AppUpdateState::set_listener(std::shared_ptr<UpdateListener> listener) {
  // The swap moves the old listener into the parameter, so its last reference is not released
  // while the lock is held.
  listener_.with([&](std::shared_ptr<UpdateListener>& l) { l.swap(listener); });
}

std::shared_ptr<UpdateListener> AppUpdateState::listener() const {
  return listener_.with([](const std::shared_ptr<UpdateListener>& l) { return l; });
}

bool AppUpdateState::begin_check(std::uint64_t now_mono_ms, bool force) {
  const auto interval_secs = static_cast<std::uint64_t>(interval_.count() / 1000);
  return fields_.with([&](Fields& f) {
    if (!f.platform) return false;
    if (!force && f.last_check_ms) {
      // A time earlier than the last check counts as zero elapsed instead of wrapping around.
      // Division drops the fraction: 3,599,999 ms is 3599 s, still short of 3600.
      const std::uint64_t elapsed_secs = (now_mono_ms > *f.last_check_ms ? now_mono_ms - *f.last_check_ms : 0) / 1000;
      if (elapsed_secs < interval_secs) return false;
    }
    // Recorded when the check starts, so one whose fetch fails still uses up the interval.
    f.last_check_ms = now_mono_ms;
    return true;
  });
}

std::optional<UpdateNotice> AppUpdateState::apply_policy(const wires::ClientPolicyBody& policy) {
  return fields_.with([&](Fields& f) -> std::optional<UpdateNotice> {
    if (!f.platform) return std::nullopt;
    const UpdateNotice next = client_policy_verdict(*f.platform, f.build, policy);
    // The threshold is compared too: a move from 500 to 600 is reported even when the verdict
    // stays required.
    if (next == f.verdict) return std::nullopt;
    f.verdict = next;
    return next;
  });
}

introspect::AppUpdateRead AppUpdateState::read() const {
  auto read = fields_.try_with([](const Fields& f) {
    introspect::AppUpdateRead r;
    r.kind = f.verdict.verdict;
    r.min_build = f.verdict.threshold;
    if (f.platform) r.build = introspect::BuildRecord{*f.platform, f.build};
    r.last_fetch_ms = f.last_check_ms;
    return r;
  });
  if (read) return std::move(*read);
  introspect::AppUpdateRead busy;
  busy.busy = true;
  return busy;
}

}  // namespace qv::app_update
