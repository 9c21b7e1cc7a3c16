/*
 * Keeps track of which data stream carries a send and moves the send between the rungs that can
 * open one. Rungs are held sorted by class number, and a lower number is preferred both when
 * healing and when judging an upgrade. A heal or upgrade asks the receiver for its committed
 * offset, obtains a stream, installs it as live, and only then records the new class. That order
 * matters because installing reads the recorded class as the class of the outgoing stream, and
 * changing the class may release the bridge beneath it.
 */
#include "core/services/sessions/sender/data_supervisor.h"

#include <algorithm>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/domain/saturating.h"
#include "core/obs/log.h"
#include "core/services/sessions/guidance/guidance_registry.h"

namespace qv::sessions {
namespace detail_data_supervisor {

constexpr std::string_view kTarget = "qv::svc::sessions";

std::uint8_t class_of(const ports::DataRung& r) { return static_cast<std::uint8_t>(r.rung_class()); }

// The sort is stable, so rungs of equal class keep the order they were given in.
void sort_by_class(std::vector<std::shared_ptr<ports::DataRung>>& rungs) {
  std::stable_sort(rungs.begin(), rungs.end(), [](const auto& a, const auto& b) { return class_of(*a) < class_of(*b); });
}

std::unexpected<SessionError> fail(SessionErrorKind kind, std::string text) {
  return std::unexpected(SessionError(kind, std::move(text)));
}

}  // namespace detail_data_supervisor

// Sorting comes before first_class_ is read, so front() is the lowest class given. A null
// `guidance` falls back to the global registry.
DataSupervisor::DataSupervisor(std::vector<std::shared_ptr<ports::DataRung>> rungs,
                               std::chrono::milliseconds flap_window, GuidanceRegistry* guidance)
    : flap_window_(flap_window), guidance_(guidance ? guidance : &GuidanceRegistry::global()) {
  detail_data_supervisor::sort_by_class(rungs);
  if (!rungs.empty()) first_class_ = detail_data_supervisor::class_of(*rungs.front());
  rung_set_.with([&](auto& set) { set = std::move(rungs); });
}

// Replaces whatever rung has the same class, so a lookup by class cannot find the old one. The
// class is read before `rung` is moved into the set.
void DataSupervisor::add_rung(std::shared_ptr<ports::DataRung> rung) {
  const std::uint8_t cls = detail_data_supervisor::class_of(*rung);
  rung_set_.with([&](auto& set) {
    std::erase_if(set, [&](const auto& r) { return detail_data_supervisor::class_of(*r) == cls; });
    set.push_back(std::move(rung));
    detail_data_supervisor::sort_by_class(set);
  });
}

// Returns a copy, so a caller can walk it across co_awaits while add_rung changes the set.
std::vector<std::shared_ptr<ports::DataRung>> DataSupervisor::rungs() const {
  return rung_set_.with([](const auto& set) { return set; });
}

std::shared_ptr<ports::DataRung> DataSupervisor::rung_of_class(std::uint8_t cls) const {
  return rung_set_.with([&](const auto& set) -> std::shared_ptr<ports::DataRung> {
    for (const auto& r : set) {
      if (detail_data_supervisor::class_of(*r) == cls) return r;
    }
    return nullptr;
  });
}

// Grows with the rungs held now: two rungs give 5, and an empty set still gives 3.
std::size_t DataSupervisor::heal_budget() const {
  return rung_set_.with([](const auto& set) { return set.size(); }) + 3;
}

// Until a class has been recorded, the answer is the lowest class passed to the constructor; a
// rung added later does not alter that fallback.
std::uint8_t DataSupervisor::current_data_class() const {
  const std::uint8_t cls = state_.with([](const State& st) { return st.current_class; });
  return cls != kNoDataClass ? cls : first_class_;
}

// Leaving the bridge's class triggers its release: with the bridge registered under
// kDataClassPeerWifi, a move from there to kDataClassServerP2p runs it. Setting the same class
// again, or the first class ever, releases nothing.
void DataSupervisor::set_data_class(std::uint8_t cls) {
  const std::uint8_t old = state_.with([&](State& st) { return std::exchange(st.current_class, cls); });
  if (old == cls || old == kNoDataClass) return;
  auto release = bridge_.with([&](Bridge& b) -> std::optional<BridgeRelease> {
    if (b.cls != old) return std::nullopt;
    b.cls = kNoDataClass;
    return std::exchange(b.release, std::nullopt);
  });
  // The callback was taken out of bridge_ first, so it runs once and outside both guarded
  // accesses. The second test skips an empty callable.
  if (release && *release) (*release)();
}

void DataSupervisor::data_bridge_release(BridgeRelease release) {
  bridge_.with([&](Bridge& b) {
    b.cls = kDataClassPeerWifi;
    b.release = std::move(release);
  });
}

// Hands the release to the caller without running it. Clearing the class as well means a later
// set_data_class finds no bridge to release.
std::optional<BridgeRelease> DataSupervisor::release_bridge_class() {
  return bridge_.with([](Bridge& b) {
    b.cls = kNoDataClass;
    return std::exchange(b.release, std::nullopt);
  });
}

// Prunes old refusals as it counts, which is why it needs a mutable State. With a window of 1000
// ms, a refusal 999 ms old still counts and one of exactly 1000 ms is dropped.
bool DataSupervisor::flapping_in(State& st, std::uint8_t cls, Clock::time_point now,
                                 std::chrono::milliseconds window) {
  auto it = st.flap_guard.find(cls);
  if (it == st.flap_guard.end()) return false;
  std::erase_if(it->second, [&](Clock::time_point t) {
    // A refusal stamped later than `now` gets age zero instead of a negative one, so it counts
    // under any positive window.
    const auto age = now > t ? now - t : Clock::duration::zero();
    return age >= window;
  });
  return it->second.size() >= kFlapThreshold;
}

bool DataSupervisor::class_is_flapping(std::uint8_t cls, Clock::time_point now) {
  return state_.with([&](State& st) { return flapping_in(st, cls, now, flap_window_); });
}

// Only appends; expired entries are removed when flapping_in next looks at the class.
void DataSupervisor::record_refused_upgrade(std::uint8_t cls, Clock::time_point now) {
  state_.with([&](State& st) { st.flap_guard[cls].push_back(now); });
}

// Only a strictly lower class is an upgrade: from class 2, target 1 can pass but target 2 cannot.
// A class with too many recent refusals, no rung, or a rung needing a device change is turned
// down.
bool DataSupervisor::upgrade_worth_trying(std::uint8_t target, std::uint8_t current, Clock::time_point now) {
  if (target >= current) return false;
  if (class_is_flapping(target, now)) return false;
  auto rung = rung_of_class(target);
  return rung && rung->opens_without_device_change();
}

void DataSupervisor::set_upgrade_target(std::uint8_t cls) {
  state_.with([&](State& st) { st.upgrade_target = cls; });
}
std::uint8_t DataSupervisor::peek_upgrade_target() const {
  return state_.with([](const State& st) { return st.upgrade_target; });
}
// Reading and clearing happen in one access, so a target is handed out once; peek_upgrade_target
// leaves it in place.
std::uint8_t DataSupervisor::take_upgrade_target() {
  return state_.with([](State& st) { return std::exchange(st.upgrade_target, kNoDataClass); });
}

void DataSupervisor::set_live_if_empty(std::shared_ptr<ports::DataPath> stream) {
  state_.with([&](State& st) {
    if (!st.live) st.live = std::move(stream);
  });
}
std::shared_ptr<ports::DataPath> DataSupervisor::live() const {
  return state_.with([](const State& st) { return st.live; });
}
bool DataSupervisor::has_demoted(std::uint8_t cls) const {
  return state_.with([&](const State& st) { return st.demoted && st.demoted_class == cls; });
}

// At most one demoted stream is kept. With A live on class 2 and B demoted, installing C makes C
// live, files A as demoted class 2, and closes B. Call this before set_data_class, or the outgoing
// stream would be filed under the new class.
boost::asio::awaitable<void> DataSupervisor::install_live_stream(std::shared_ptr<ports::DataPath> stream,
                                                                 const std::string& session_id_text, bool no_demote) {
  const std::uint8_t current = state_.with([](const State& st) { return st.current_class; });
  const std::uint8_t bridge_cls = bridge_.with([](const Bridge& b) { return b.cls; });
  // A stream on the bridge is closed instead of demoted, since the class change that follows
  // releases the bridge it runs over.
  const bool bridge_is_current = bridge_cls != kNoDataClass && bridge_cls == current;
  bool demoted = false;
  std::shared_ptr<ports::DataPath> to_close = state_.with([&](State& st) {
    std::shared_ptr<ports::DataPath> old = std::exchange(st.live, std::move(stream));
    // With no recorded class, a demoted stream could not be found again by class, so it is closed
    // too. When there was no old stream, this returns null and nothing is closed.
    if (!old || no_demote || current == kNoDataClass || bridge_is_current) return old;
    demoted = true;
    st.demoted_class = current;
    return std::exchange(st.demoted, std::move(old));
  });
  if (!demoted && !no_demote && bridge_is_current) {
    log::debug(detail_data_supervisor::kTarget, "bridge class closed, not demoted",
               {{"session", session_id_text.substr(0, 8)}, {"class", current}});
  }
  // Closing suspends, so it waits until the state_ access has ended.
  if (to_close) co_await to_close->close();
}

// The live stream stays untouched until the new one is open, so a failed question, a missing rung
// or a refused open leaves the send where it was.
boost::asio::awaitable<SessionResult<AdoptedStream>> DataSupervisor::upgrade_data_rung(SenderSession& s,
                                                                                       std::string file_id_text,
                                                                                       std::uint8_t target,
                                                                                       bool no_demote) {
  auto committed = co_await await_committed_offset(s, file_id_text);
  if (!committed) co_return std::unexpected(committed.error());
  report_remaining_bytes(s, committed->committed_offset);
  auto rung = rung_of_class(target);
  if (!rung) co_return detail_data_supervisor::fail(SessionErrorKind::Transport, "no rung of the requested upgrade class");
  auto opened = co_await rung->open();
  if (!opened) co_return std::unexpected(session_error_from_core(ports::to_qv_error(opened.error())));
  co_await install_live_stream(*opened, s.session_id_text, no_demote);
  set_data_class(target);
  co_return AdoptedStream{std::move(*opened), *committed};
}

// Finds a replacement stream by walking the rungs from the lowest class up, taking the demoted
// stream of a class before opening a new one. If nothing opens, neither the live stream nor the
// recorded class changes.
boost::asio::awaitable<SessionResult<AdoptedStream>> DataSupervisor::supervise_data_rungs(SenderSession& s,
                                                                                          std::string file_id_text) {
  using namespace boost::asio::experimental::awaitable_operators;
  using detail_data_supervisor::class_of;
  using Opened = ports::DataResult<std::shared_ptr<ports::DataPath>>;
  const std::uint8_t current = current_data_class();
  const bool has_internet_rung = rung_of_class(kDataClassServerP2p) != nullptr;
  const auto walk = rungs();
  // Whether the walk passes over a rung, and says why when `tell`.
  const auto passed_over = [&](std::uint8_t cls, const ports::DataRung& rung, bool tell) {
    if (!rung.opens_without_device_change()) {
      if (tell) {
        log::info(detail_data_supervisor::kTarget,
                  "skipping a data rung that would need a device-state change to open", {{"class", cls}});
      }
      return true;
    }
    if (cls == kDataClassServerP2p &&
        guidance_->internet_needs_consent(s.session_id_text, current == kDataClassServerP2p, has_internet_rung)) {
      if (tell) {
        log::info(detail_data_supervisor::kTarget,
                  "not healing onto the internet unasked — this send is on a free path with no yes for it",
                  {{"session", s.session_id_text.substr(0, 8)}});
      }
      return true;
    }
    return false;
  };
  // The first rung the walk would open is opened while the receiver is asked
  // for its committed offset: the answer says where the stream resumes, not
  // which rung carries it, and the two round trips need not wait for each
  // other.
  std::shared_ptr<ports::DataRung> early;
  // Stops at the first eligible rung even when it has a demoted stream: the walk would reuse that
  // stream, so nothing is opened early.
  for (const auto& rung : walk) {
    const std::uint8_t cls = class_of(*rung);
    if (passed_over(cls, *rung, false)) continue;
    if (!has_demoted(cls)) early = rung;
    break;
  }
  // Takes the rung by value so the coroutine keeps it alive while it opens; a null rung yields
  // nullopt, meaning no attempt was made.
  auto open_early = [](std::shared_ptr<ports::DataRung> rung) -> boost::asio::awaitable<std::optional<Opened>> {
    if (!rung) co_return std::nullopt;
    co_return co_await rung->open();
  };
  // Named first: GCC 12 miscompiles temporaries in a co_await's arguments.
  auto asking = await_committed_offset(s, file_id_text);
  auto opening = open_early(early);
  // Waits for both. A failed question is a returned value, not an exception, so it does not cancel
  // the opening, and a stream may arrive that has to be closed below.
  auto [committed, early_opened] = co_await (std::move(asking) && std::move(opening));
  std::shared_ptr<ports::DataPath> stream;
  std::uint8_t taken = kNoDataClass;
  if (committed) {
    report_remaining_bytes(s, committed->committed_offset);
    const auto now = Clock::now();
    for (const auto& rung : walk) {
      const std::uint8_t cls = class_of(*rung);
      if (passed_over(cls, *rung, true)) continue;
      // Takes the demoted stream out of the state, so it cannot also be closed later as the
      // demoted one.
      stream = state_.with([&](State& st) -> std::shared_ptr<ports::DataPath> {
        if (!st.demoted || st.demoted_class != cls) return nullptr;
        st.demoted_class = kNoDataClass;
        return std::exchange(st.demoted, nullptr);
      });
      if (!stream) {
        Opened opened = ports::data_fail(ports::DataPlaneError::transport("not opened"));
        // The early result is used up here, success or failure, so the rung is not opened twice
        // and the cleanup below does not close a stream in use.
        if (rung == early && early_opened) {
          opened = std::move(*std::exchange(early_opened, std::nullopt));
        } else {
          opened = co_await rung->open();
        }
        if (!opened) {
          // Counts towards class_is_flapping, so a class that keeps refusing also stops being an
          // upgrade target for a while.
          record_refused_upgrade(cls, now);
          continue;
        }
        stream = std::move(*opened);
      }
      taken = cls;
      break;
    }
  }
  // An early stream the walk did not take is let go, whatever the way out: a
  // failed question, a demoted stream of its class that came back, or a rung
  // passed over at the second look (its consent changed meanwhile).
  if (early_opened && *early_opened) co_await (**std::exchange(early_opened, std::nullopt))->close();
  if (!committed) co_return std::unexpected(committed.error());
  if (!stream) co_return detail_data_supervisor::fail(SessionErrorKind::Transport, "no live data rung to open");
  // The replaced stream is closed, not demoted, so a later heal cannot pick it up again.
  co_await install_live_stream(stream, s.session_id_text, true);
  set_data_class(taken);
  co_return AdoptedStream{std::move(stream), *committed};
}

// Has three outcomes: a rebuilt stream, a null pointer when there is no such rung or the rebuild
// did not open, and InternetSilent when an earlier rebuild had already succeeded.
boost::asio::awaitable<SessionResult<std::shared_ptr<ports::DataPath>>> DataSupervisor::rebuild_relay_rung(
    const std::string& session_id_text) {
  if (state_.with([](const State& st) { return st.relay_rebuilt; })) {
    co_return detail_data_supervisor::fail(SessionErrorKind::InternetSilent, "the relay rebuild went silent too");
  }
  auto rung = rung_of_class(kDataClassServerP2p);
  if (!rung) co_return std::shared_ptr<ports::DataPath>{};
  auto rebuilt = co_await rung->rebuild_with_relay();
  if (!rebuilt) {
    log::warn(detail_data_supervisor::kTarget, "relay rebuild did not open; the silent path takes the ordinary death walk",
              {{"session", session_id_text.substr(0, 8)}, {"error", ports::debug_data_plane_error(rebuilt.error())}});
    co_return std::shared_ptr<ports::DataPath>{};
  }
  // Set only after a successful rebuild, so a failed attempt does not use up the single one
  // allowed.
  state_.with([](State& st) { st.relay_rebuilt = true; });
  co_await install_live_stream(*rebuilt, session_id_text, true);
  set_data_class(kDataClassServerP2p);
  co_return std::move(*rebuilt);
}

// Expects the offset to belong to the current file. With sizes 100, 200 and 300, index 1 and
// offset 50, it reports 200 + 300 - 50 = 450. An empty file list reports nothing.
void report_remaining_bytes(SenderSession& s, std::uint64_t committed_offset) {
  s.state.with([&](SenderSessionState& st) {
    if (st.files.empty()) return;
    std::uint64_t remaining = 0;
    for (std::size_t i = st.current_file_index; i < st.files.size(); ++i) {
      const std::uint64_t size = st.files[i].size;
      remaining = add_saturating(remaining, size);
    }
    // An offset beyond the sum gives 0 instead of wrapping around to a huge unsigned value.
    remaining = remaining > committed_offset ? remaining - committed_offset : 0;
    if (s.observer) s.observer->remaining_bytes(s.session_id, remaining);
  });
}

void set_session_lane(SenderSession& s, std::uint8_t cls) {
  s.state.with([&](SenderSessionState& st) { st.lane = cls; });
}

}  // namespace qv::sessions
