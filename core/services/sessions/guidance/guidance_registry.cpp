/*
 * Holds the guidance state of each transfer, keyed by its id, behind one lock. Setters reach an
 * entry through `track`, which creates it when missing; queries go through `look`, which never
 * does. Changes that a waiting task must react to notify the entry's wake while the lock is held,
 * so the task finds the new state once it gets the lock. Guided steps pass through raise_step,
 * which stores the step under the lock and calls the sink after releasing it. An entry ends
 * through guidance_negotiation_ended, forget_negotiation or the cap.
 */
#include "core/services/sessions/guidance/guidance_registry.h"

#include <algorithm>
#include <limits>

#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/clocks.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/wires/control/path_messages.h"

namespace qv::sessions {
namespace detail_guidance_registry {

constexpr std::string_view kTarget = "qv::svc::sessions";

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? std::numeric_limits<std::int64_t>::max() : 0;
  return out;
}

// The text arrives from the peer as well, so an unknown lane gives none and the caller ignores the
// message.
std::optional<GuidedLane> parse_guidance_lane(std::string_view text) {
  if (text == "lan-direct") return GuidedLane::LanDirect;
  if (text == "peer-wifi") return GuidedLane::PeerWifi;
  if (text == "server-p2p") return GuidedLane::ServerP2p;
  return std::nullopt;
}

// {LanDirect, PeerWifi} becomes the two lane texts with one comma between them; an empty list
// gives an empty text.
std::string lanes_text(const std::vector<GuidedLane>& lanes) {
  std::string out;
  for (GuidedLane l : lanes) {
    if (!out.empty()) out += ",";
    out += guided_lane_text(l);
  }
  return out;
}

// Shortens the id for log lines. An id of fewer than eight characters is kept whole.
std::string short_id(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace detail_guidance_registry

boost::asio::awaitable<void> NegotiationWake::Waiter::woken() { (void)co_await sub_.changed(); }

// Reading the count and publishing it plus one are two steps. Without the lock, two notifiers
// could both read 4 and both publish 5, and one of the changes would be lost.
void NegotiationWake::notify() {
  std::lock_guard lock(notify_mu_);
  count_.publish(count_.get() + 1);
}

// The lane a closing or answering step is shown on. A choice wins; otherwise the lowest enumerator
// of the pair's lanes is taken, whatever the order of the list.
GuidedLane TrackedNegotiation::final_lane() const {
  if (chosen_lane) return *chosen_lane;
  if (!lanes.empty()) return *std::min_element(lanes.begin(), lanes.end());
  return GuidedLane::ServerP2p;
}

// A caller may pass its own clock, as for fixed times; an empty function falls back to the
// monotonic clock, so `now_ms_` can be called without a check.
GuidanceRegistry::GuidanceRegistry(std::function<std::int64_t()> now_ms) : now_ms_(std::move(now_ms)) {
  if (!now_ms_) now_ms_ = [] { return static_cast<std::int64_t>(qv::monotonic_ms()); };
}

GuidanceRegistry& GuidanceRegistry::global() {
  // Never destroyed: detached tasks may still report while the process exits.
  static auto* registry = new GuidanceRegistry();
  return *registry;
}

// Finds the entry or creates it. It works on the State itself, so it may be called only inside
// state_.with, and the reference it returns must not leave that call. At the cap it first evicts
// the oldest entry that has neither a step sink nor a chosen lane; if there is none, the map grows
// past the cap rather than lose a live negotiation.
TrackedNegotiation& GuidanceRegistry::track(State& s, std::string_view id) {
  if (auto it = s.entries.find(id); it != s.entries.end()) return it->second;
  if (s.entries.size() >= kCap) {
    auto victim = s.entries.end();
    for (auto it = s.entries.begin(); it != s.entries.end(); ++it) {
      if (it->second.step_sink || it->second.chosen_lane) continue;
      // The insertion number gives age by creation, not by last use: among idle entries 5, 3 and
      // 9, number 3 goes, even if it was read a moment ago.
      if (victim == s.entries.end() || it->second.insertion < victim->second.insertion) victim = it;
    }
    if (victim == s.entries.end()) {
      log::warn(detail_guidance_registry::kTarget, "every tracked negotiation is live — the cap evicted nothing",
                {{"tracked", s.entries.size()}});
    } else {
      const std::int64_t now = now_ms_();
      // The step table keeps rows of its own, so they are dropped with the entry. This comes
      // before the erase, which destroys the key and lanes being read here.
      for (const auto& [lane, step] : victim->second.lane_steps) s.steps.drop(victim->first, lane, now);
      s.entries.erase(victim);
    }
  }
  TrackedNegotiation fresh;
  fresh.insertion = next_insertion_++;
  return s.entries.emplace(std::string(id), std::move(fresh)).first->second;
}

// Runs `fn` under the lock with the entry, or with null for an unknown id. The pointer is good
// only during the call, so `fn` has to return copies.
template <class F>
auto GuidanceRegistry::look(std::string_view id, F fn) const {
  return state_.with([&](const State& s) {
    auto it = s.entries.find(id);
    return fn(it == s.entries.end() ? nullptr : &it->second);
  });
}

// Stores a step as the current one for its lane and passes it to the sink. Returns true only when
// a sink was called: a step equal to the stored one, or one raised with no sink attached, gives
// false, though the latter is still stored and recorded in the table.
bool GuidanceRegistry::raise_step(std::string_view id, GuidedStep step, std::string_view cause) {
  using namespace detail_guidance_registry;
  // Only the question about the internet carries the transfer's summary and the reason, and both
  // are taken from the entry. For other actions the fields are cleared, so what a caller left in
  // them reaches neither the comparison nor the sink.
  if (step.action == GuidedAction::ConsentInternet) {
    look(id, [&](const TrackedNegotiation* n) {
      step.summary = n ? n->summary : std::nullopt;
      step.internet_why = n ? n->internet_why : std::nullopt;
      return 0;
    });
  } else {
    step.summary.reset();
    step.internet_why.reset();
  }
  const std::int64_t now = now_ms_();
  sm::TableOutput out;
  struct Raised {
    bool duplicate = false;
    StepSink sink;
  };
  Raised r = state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    auto it = n.lane_steps.find(step.lane);
    // Checked before anything is written, so raising the same step repeatedly neither touches the
    // table nor calls the sink again.
    if (it != n.lane_steps.end() && it->second.step == step) return Raised{true, nullptr};
    std::int64_t since = now;
    // `since` dates the action, not the step's details. Host raised at 100 and again at 250 with
    // another peer name keeps 100; Join at 300 starts at 300.
    if (it != n.lane_steps.end() && it->second.step.action == step.action) since = it->second.since;
    // The table records a row only when the action changes.
    s.steps.raise(id, step.lane, step.action, now, cause, out);
    n.lane_steps[step.lane] = LaneStep{step, since};
    // The sink is copied out so it can run after the lock is released; a sink that calls back into
    // the registry would otherwise meet a held lock.
    return Raised{false, n.step_sink};
  });
  out.flush();
  if (r.duplicate || !r.sink) return false;
  log::info(kTarget, "guided step raised",
            {{"session", short_id(id)},
             {"lane", sm::lane_name(step.lane)},
             {"action", sm::state_name(step.action)},
             {"mechanism", mechanism_text(step.mechanism)},
             {"peer_answer", step.peer_answer ? peer_answer_text(*step.peer_answer) : std::string_view("none")},
             {"alternatives", lanes_text(step.alternatives)},
             {"internet_why", step.internet_why ? internet_why_text(*step.internet_why) : std::string_view("none")},
             {"files", step.summary ? std::to_string(step.summary->file_count) : std::string("none")}});
  obs::bump("guidance.steps_emitted");
  // The step is moved away here, so the log line that reads it has to come first.
  run_blocking([&] { (*r.sink)(std::string(id), std::move(step)); });
  return true;
}

void GuidanceRegistry::retire_lane_step(std::string_view id, GuidedLane lane, std::string_view cause) {
  const std::int64_t now = now_ms_();
  sm::TableOutput out;
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    // Only a lane that really held a step is retired in the table, so a second call for the same
    // lane adds no row.
    if (n.lane_steps.erase(lane) > 0) s.steps.retire(id, lane, now, cause, out);
  });
  out.flush();
}

// The newest sink replaces an older one, while the first known peer name and summary are kept.
// Steps raised before this call are not sent again; the sink gets the next step that differs from
// the stored one.
void GuidanceRegistry::attach_step_sink(std::string_view id, std::optional<std::string> peer_name,
                                        std::optional<TransferSummary> summary, StepSink sink) {
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    n.step_sink = std::move(sink);
    if (!n.peer_name) n.peer_name = std::move(peer_name);
    if (!n.summary) n.summary = std::move(summary);
  });
}

// Takes over the lane the peer switched to and raises the step that tells the user what to do
// about it. An unknown path is ignored before the entry is touched, so it does not use up its
// sequence number.
void GuidanceRegistry::apply_inbound_switch(std::string_view id, const wires::PathSwitch& msg) {
  auto lane = detail_guidance_registry::parse_guidance_lane(msg.path);
  if (!lane) return;
  struct Seen {
    bool applied = false;
    std::optional<std::string> peer_name;
    InternetConsent consent = InternetConsent::NotAsked;
    std::optional<WifiRole> role;
  };
  Seen seen = state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    // Drops repeats and late arrivals: after number 3, a 2 or another 3 changes nothing, while a 5
    // is applied and a 4 arriving later is then too old.
    if (msg.seq <= n.switch_seq_seen) return Seen{};
    n.switch_seq_seen = msg.seq;
    n.chosen_lane = *lane;
    n.wake->notify();
    return Seen{true, n.peer_name, n.internet_consent, n.wifi_role};
  });
  if (!seen.applied) return;
  obs::bump("guidance.switches_applied");
  GuidedStep step;
  step.lane = *lane;
  step.mechanism = GuidedMechanism::Unassisted;
  // The cast relies on each lane having the same number as the answer that accepts it, so the two
  // enums have to be changed together.
  step.peer_answer = static_cast<PeerAnswer>(static_cast<std::uint8_t>(*lane));
  step.peer_name = seen.peer_name;
  // ServerP2p without consent turns into a question to the user. PeerWifi with a known role says
  // which side hosts and which joins; with no role, or on another lane, the step is a plain
  // switch.
  if (*lane == GuidedLane::ServerP2p && seen.consent != InternetConsent::Granted) {
    step.action = GuidedAction::ConsentInternet;
  } else if (*lane == GuidedLane::PeerWifi && seen.role) {
    step.action = *seen.role == WifiRole::Host ? GuidedAction::Host : GuidedAction::Join;
  } else {
    step.action = GuidedAction::SwitchTo;
  }
  raise_step(id, std::move(step), "inbound switch");
}

// Records the peer's answer and wakes the transfer in every case, but raises no step when the peer
// accepts the lane already chosen, since the user would learn nothing new.
void GuidanceRegistry::guidance_record_answer(std::string_view id, PeerAnswer answer) {
  struct After {
    bool same_lane = false;
    std::optional<std::string> peer_name;
    GuidedLane final_lane = GuidedLane::ServerP2p;
  };
  After after = state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    bool same = false;
    if (auto lane = accepted_lane(answer)) {
      // Compared before the assignment on the next line, which would otherwise make the two equal
      // every time.
      same = n.chosen_lane == *lane;
      n.chosen_lane = *lane;
    } else if (answer == PeerAnswer::DeclinedTransfer) {
      // Overwrites the state whatever it was, unlike decline_here, which changes only an open
      // negotiation.
      n.negotiation_state = NegotiationState::DeclinedByPeer;
    }
    n.peer_answer = answer;
    n.wake->notify();
    // Read after the choice was updated, so an accepted lane is also the lane the step is raised
    // on.
    return After{same, n.peer_name, n.final_lane()};
  });
  if (answer == PeerAnswer::DeclinedTransfer) obs::bump("guidance.declines");
  if (after.same_lane) return;
  GuidedStep step;
  step.lane = after.final_lane;
  step.action = answer == PeerAnswer::DeclinedTransfer ? GuidedAction::Decline : GuidedAction::SwitchTo;
  step.mechanism = GuidedMechanism::Unassisted;
  step.peer_answer = answer;
  step.peer_name = std::move(after.peer_name);
  raise_step(id, std::move(step), "peer answer");
}

// Only stores the list, creating the entry if needed, and wakes nobody. The same goes for the next
// two setters.
void GuidanceRegistry::set_pair_lanes(std::string_view id, std::vector<GuidedLane> lanes) {
  state_.with([&](State& s) { track(s, id).lanes = std::move(lanes); });
}
void GuidanceRegistry::set_internet_why(std::string_view id, InternetWhy why) {
  state_.with([&](State& s) { track(s, id).internet_why = why; });
}
void GuidanceRegistry::set_wifi_role(std::string_view id, WifiRole role) {
  state_.with([&](State& s) { track(s, id).wifi_role = role; });
}
void GuidanceRegistry::add_failed_lane(std::string_view id, GuidedLane lane) {
  state_.with([&](State& s) {
    auto& failed = track(s, id).failed_lanes;
    // Each lane is listed once, in the order of its first failure.
    if (std::find(failed.begin(), failed.end(), lane) == failed.end()) failed.push_back(lane);
  });
}
void GuidanceRegistry::clear_failed_lanes(std::string_view id) {
  state_.with([&](State& s) { track(s, id).failed_lanes.clear(); });
}
// Puts the transfer on ServerP2p with the question open, so pick_outcome reports
// InternetNotAllowed until consent arrives. Consent already granted is not taken back.
void GuidanceRegistry::ask_internet_consent(std::string_view id) {
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    n.chosen_lane = GuidedLane::ServerP2p;
    if (n.internet_consent != InternetConsent::Granted) n.internet_consent = InternetConsent::Asked;
  });
}
// Reads and clears the choice under one lock, so two callers cannot both act on it. The entry
// stays tracked, and the next call gives none until a lane is chosen again.
std::optional<GuidedLane> GuidanceRegistry::take_chosen_lane(std::string_view id) {
  return state_.with([&](State& s) { return std::exchange(track(s, id).chosen_lane, std::nullopt); });
}
// Creates the entry if needed, so a task can start waiting before anything else about the transfer
// is known.
SharedWake GuidanceRegistry::negotiation_wake(std::string_view id) {
  return state_.with([&](State& s) { return track(s, id).wake; });
}
void GuidanceRegistry::decline_here(std::string_view id) {
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    // The first decline stands: if the peer has already declined, the state stays DeclinedByPeer.
    // The wake is notified either way.
    if (n.negotiation_state == NegotiationState::Open) n.negotiation_state = NegotiationState::DeclinedHere;
    n.wake->notify();
  });
}
// Hands the waiting task one decision at a time. A decline comes first and is not used up, so
// every later call repeats it. With a retry and LanDirect both set, the first call gives the
// retry, the second LanDirect, the third nothing.
Decision GuidanceRegistry::take_decision(std::string_view id) {
  return state_.with([&](State& s) -> Decision {
    TrackedNegotiation& n = track(s, id);
    if (n.negotiation_state != NegotiationState::Open) return DeclinedBy{n.negotiation_state};
    if (std::exchange(n.retry_requested, false)) return RetryRequested{};
    if (auto lane = std::exchange(n.chosen_lane, std::nullopt)) return *lane;
    return std::monostate{};
  });
}
void GuidanceRegistry::bump_heal_attempts(std::string_view id) {
  state_.with([&](State& s) {
    auto& a = track(s, id).heal_attempts;
    // Stops at the largest value; wrapping to 0 would look like a transfer that never needed
    // healing.
    if (a != std::numeric_limits<std::uint32_t>::max()) ++a;
  });
}
// Counts up before returning, so the number returned is the one to send. It stays at the maximum
// instead of wrapping, because 0 would be older than anything a receiver following
// apply_inbound_switch has seen.
std::uint32_t GuidanceRegistry::next_switch_seq(std::string_view id) {
  return state_.with([&](State& s) {
    auto& seq = track(s, id).switch_seq_sent;
    if (seq != std::numeric_limits<std::uint32_t>::max()) ++seq;
    return seq;
  });
}
// A proposal fills gaps but overrides nobody. With LanDirect chosen, proposing PeerWifi with
// consent keeps LanDirect, grants the consent and wakes the transfer; without consent it would
// change nothing and wake nobody.
void GuidanceRegistry::propose_chosen_lane(std::string_view id, std::optional<GuidedLane> lane, bool consent) {
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    bool changed = false;
    if (!n.chosen_lane && lane) {
      n.chosen_lane = lane;
      changed = true;
    }
    if (consent && n.internet_consent != InternetConsent::Granted) {
      n.internet_consent = InternetConsent::Granted;
      changed = true;
    }
    if (changed) n.wake->notify();
  });
}

// The user's pick replaces any earlier lane. `consent` false leaves an earlier grant in place. The
// heal attempts start over, as the new lane has not failed yet.
void GuidanceRegistry::user_chose_lane(std::string_view id, GuidedLane lane, bool consent) {
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    n.chosen_lane = lane;
    if (consent) n.internet_consent = InternetConsent::Granted;
    n.heal_attempts = 0;
    n.wake->notify();
  });
}

// Leaves the chosen lane and the state alone. On a declined transfer take_decision still reports
// the decline, and the flag stays set.
void GuidanceRegistry::request_retry(std::string_view id) {
  state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    n.retry_requested = true;
    n.heal_attempts = 0;
    n.wake->notify();
  });
}

// Sets the lane without waking anyone and returns the peer's name and Wi-Fi role from the same
// locked moment, so the caller needs no second look that could see a later state.
std::pair<std::optional<std::string>, std::optional<WifiRole>> GuidanceRegistry::set_chosen_lane(std::string_view id,
                                                                                               GuidedLane lane) {
  return state_.with([&](State& s) {
    TrackedNegotiation& n = track(s, id);
    n.chosen_lane = lane;
    return std::pair(n.peer_name, n.wifi_role);
  });
}

// Tells an unknown id (NotTracked) from a tracked one without a choice (monostate). Unlike
// take_chosen_lane, it leaves the choice in place.
TrackedLane GuidanceRegistry::chosen_lane_of(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) -> TrackedLane {
    if (!n) return NotTracked{};
    if (!n->chosen_lane) return std::monostate{};
    return *n->chosen_lane;
  });
}

// The order of the checks is the rule: a decline outweighs a chosen lane, and ServerP2p counts as
// picked only with consent granted. Merely having asked is not enough.
PickOutcome GuidanceRegistry::pick_outcome(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) -> PickOutcome {
    if (!n) return {PickState::NotTracked, std::nullopt};
    if (n->negotiation_state != NegotiationState::Open) return {PickState::Declined, std::nullopt};
    if (!n->chosen_lane) return {PickState::NoDecision, std::nullopt};
    if (*n->chosen_lane == GuidedLane::ServerP2p && n->internet_consent != InternetConsent::Granted) {
      return {PickState::InternetNotAllowed, std::nullopt};
    }
    return {PickState::Lane, n->chosen_lane};
  });
}

std::optional<bool> GuidanceRegistry::awaiting_choice(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) -> std::optional<bool> {
    if (!n) return std::nullopt;
    return !n->chosen_lane && n->negotiation_state == NegotiationState::Open;
  });
}

std::optional<std::pair<std::optional<std::string>, bool>> GuidanceRegistry::peer_name_and_consent(
    std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) -> std::optional<std::pair<std::optional<std::string>, bool>> {
    if (!n) return std::nullopt;
    return std::pair(n->peer_name, n->internet_consent == InternetConsent::Granted);
  });
}

// Consent decides the fallback. With PeerWifi chosen and only LanDirect usable, a granted transfer
// gets ServerP2p and one without consent gets no lane. ServerP2p is returned after consent even
// when `usable_now` does not list it, and never before.
TrackedLane GuidanceRegistry::usable_chosen_lane(std::string_view id, const std::vector<GuidedLane>& usable_now) const {
  return look(id, [&](const TrackedNegotiation* n) -> TrackedLane {
    if (!n) return NotTracked{};
    const auto usable = [&](GuidedLane l) { return std::find(usable_now.begin(), usable_now.end(), l) != usable_now.end(); };
    if (n->internet_consent == InternetConsent::Granted) {
      if (n->chosen_lane && usable(*n->chosen_lane)) return *n->chosen_lane;
      return GuidedLane::ServerP2p;
    }
    if (!n->chosen_lane || *n->chosen_lane == GuidedLane::ServerP2p) return std::monostate{};
    if (usable(*n->chosen_lane)) return *n->chosen_lane;
    return std::monostate{};
  });
}

std::optional<NegotiationFlags> GuidanceRegistry::negotiation_flags(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) -> std::optional<NegotiationFlags> {
    if (!n) return std::nullopt;
    return NegotiationFlags{n->chosen_lane.has_value(), n->negotiation_state != NegotiationState::Open,
                            n->retry_requested};
  });
}

std::optional<NegotiationView> GuidanceRegistry::negotiation_view(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) -> std::optional<NegotiationView> {
    if (!n) return std::nullopt;
    NegotiationView v;
    // Copies just the shared base fields. The sink is left out and reported as a flag below, so a
    // holder of the view cannot call it.
    static_cast<NegotiationFields&>(v) = *n;
    v.has_step_sink = n->step_sink != nullptr;
    return v;
  });
}

bool GuidanceRegistry::has_lane_steps(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) { return n && !n->lane_steps.empty(); });
}
std::optional<NegotiationState> GuidanceRegistry::guidance_state_of(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) {
    return n ? std::optional(n->negotiation_state) : std::nullopt;
  });
}
std::optional<std::uint32_t> GuidanceRegistry::heal_attempts_of(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) {
    return n ? std::optional(n->heal_attempts) : std::nullopt;
  });
}
// False without a lookup when the transfer is already on ServerP2p or has no such rung to move to.
bool GuidanceRegistry::internet_needs_consent(std::string_view id, bool current_is_server_p2p,
                                              bool has_server_p2p_rung) const {
  if (current_is_server_p2p || !has_server_p2p_rung) return false;
  return look(id, [](const TrackedNegotiation* n) {
    if (!n) return false;
    switch (n->internet_consent) {
      case InternetConsent::NotAsked:
        // A question never asked counts as needed only when a sink is attached, since without one
        // there is nowhere to show it.
        return n->step_sink != nullptr;
      case InternetConsent::Asked:
        return true;
      case InternetConsent::Granted:
        return false;
    }
    return false;
  });
}

// Closes a negotiation and forgets it. If it was still open and had shown steps, those are retired
// and, unless `quiet`, a final Decline step is raised. A transfer already declined, or one that
// never had a step, is just forgotten.
void GuidanceRegistry::guidance_negotiation_ended(std::string_view id, bool quiet) {
  struct Ending {
    bool guide = false;
    std::optional<std::string> peer_name;
    GuidedLane final_lane = GuidedLane::ServerP2p;
    std::vector<GuidedLane> lanes;
  };
  Ending e = look(id, [](const TrackedNegotiation* n) {
    if (!n || n->lane_steps.empty() || n->negotiation_state != NegotiationState::Open) return Ending{};
    Ending out{true, n->peer_name, n->final_lane(), {}};
    // The lanes are copied out first, because retire_lane_step takes the lock itself and erases
    // from the very map being walked here.
    for (const auto& [lane, step] : n->lane_steps) out.lanes.push_back(lane);
    return out;
  });
  if (e.guide) {
    // Retiring comes before the Decline step; in the other order the loop would take that step
    // away again if it shared a lane.
    for (GuidedLane lane : e.lanes) retire_lane_step(id, lane, "negotiation ended");
    if (!quiet) {
      GuidedStep step;
      step.action = GuidedAction::Decline;
      step.mechanism = GuidedMechanism::Unassisted;
      step.lane = e.final_lane;
      step.peer_name = std::move(e.peer_name);
      raise_step(id, std::move(step), "negotiation ended");
    }
  }
  // Has to be last: the entry holds the sink that the Decline step needs. It also drops the row
  // that step has just added.
  forget_negotiation(id);
}

// Removes the entry and its rows in the step table without calling the sink or the wake. An
// unknown id is a no-op, so calling it twice does no harm.
void GuidanceRegistry::forget_negotiation(std::string_view id) {
  const std::int64_t now = now_ms_();
  state_.with([&](State& s) {
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return;
    for (const auto& [lane, step] : it->second.lane_steps) s.steps.drop(it->first, lane, now);
    s.entries.erase(it);
  });
}

std::size_t GuidanceRegistry::tracked_count() const {
  return state_.with([](const State& s) { return s.entries.size(); });
}
std::optional<std::size_t> GuidanceRegistry::try_tracked_count() const {
  return state_.try_with([](const State& s) { return s.entries.size(); });
}
bool GuidanceRegistry::is_tracked(std::string_view id) const {
  return look(id, [](const TrackedNegotiation* n) { return n != nullptr; });
}
sm::GuidedStepRows GuidanceRegistry::step_rows() const {
  return state_.with([](const State& s) { return s.steps.rows(); });
}

}  // namespace qv::sessions
