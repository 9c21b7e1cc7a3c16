// The guidance registry: the one process-wide record of each transfer's lane
// negotiation (which lanes the pair can use, what the user and the peer
// decided, whether the internet may be used) and the only road by which guided
// steps reach the user. In memory only.
//
// Every operation takes the registry lock for its own reads and writes and
// releases it before calling a step sink, recording a state-table row or
// logging. Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/guided_step_table.h"
#include "core/platform/watch.h"
#include "core/services/sessions/session_types/session_types.h"

#include "core/services/sessions/session_types/negotiation_state.h"

namespace qv::wires {
struct PathSwitch;
}

namespace qv::sessions {

// Where a transfer's steps go: (transfer id, step). The sender's calls its
// SendListener, the receiver's its ReceiveListener.
using StepSink = std::shared_ptr<std::function<void(std::string, GuidedStep)>>;

// Woken whenever a decision lands on a transfer (a choice, a decline, a peer
// answer, an inbound switch). A notify wakes every waiter of that moment and
// is remembered for nobody else: a waiter takes its WakeWaiter first, reads
// the entry, and only then waits, so a decision landing in between still
// wakes it. Thread-safe.
class NegotiationWake {
 public:
  class Waiter {
   public:
    // Completes on the first notify after this waiter was taken (at once when
    // one came already), or when the awaiting coroutine is cancelled.
    boost::asio::awaitable<void> woken();
    // A notify came since the waiter was taken (or since its last wake).
    bool notified() const { return sub_.has_changed(); }

   private:
    friend class NegotiationWake;
    explicit Waiter(platform::WatchSubscriber<std::uint64_t> sub) : sub_(std::move(sub)) {}
    platform::WatchSubscriber<std::uint64_t> sub_;
  };

  void notify();
  Waiter waiter() const { return Waiter(count_.subscribe()); }

 private:
  platform::Watch<std::uint64_t> count_{0};
  std::mutex notify_mu_;  // makes read-and-bump one step
};
using SharedWake = std::shared_ptr<NegotiationWake>;

enum class InternetConsent : std::uint8_t { NotAsked = 0, Asked = 1, Granted = 2 };
enum class WifiRole : std::uint8_t { Host = 0, Join = 1 };

struct LaneStep {
  GuidedStep step;
  std::int64_t since = 0;  // monotonic ms the current action began
};

// The entry's fields that its readers copy out (negotiation_view).
struct NegotiationFields {
  std::vector<GuidedLane> lanes;
  std::vector<GuidedLane> failed_lanes;
  std::optional<std::string> peer_name;
  std::optional<TransferSummary> summary;
  InternetConsent internet_consent = InternetConsent::NotAsked;
  NegotiationState negotiation_state = NegotiationState::Open;
  std::optional<WifiRole> wifi_role;
  std::optional<GuidedLane> chosen_lane;
  std::optional<PeerAnswer> peer_answer;
  std::optional<InternetWhy> internet_why;
};

struct TrackedNegotiation : NegotiationFields {
  std::map<GuidedLane, LaneStep> lane_steps;
  SharedWake wake = std::make_shared<NegotiationWake>();
  StepSink step_sink;
  std::uint64_t insertion = 0;
  std::uint32_t heal_attempts = 0;
  std::uint32_t switch_seq_sent = 0;
  std::uint32_t switch_seq_seen = 0;
  bool retry_requested = false;

  // chosen_lane, else the lowest of `lanes`, else server-p2p.
  GuidedLane final_lane() const;
};

// What take_decision answers.
struct DeclinedBy {
  NegotiationState who;
};
struct RetryRequested {};
using Decision = std::variant<std::monostate, DeclinedBy, RetryRequested, GuidedLane>;

// What a reader answers for an id: not tracked, tracked without a lane, or
// the lane.
struct NotTracked {};
using TrackedLane = std::variant<NotTracked, std::monostate, GuidedLane>;

// pick_outcome's answers, in the order they are checked.
enum class PickState : std::uint8_t { NotTracked, Declined, NoDecision, InternetNotAllowed, Lane };
struct PickOutcome {
  PickState state = PickState::NotTracked;
  std::optional<GuidedLane> lane;  // with PickState::Lane
};

// Copies of the entry's fields the path pick and its steps read.
struct NegotiationView : NegotiationFields {
  bool has_step_sink = false;
};

struct NegotiationFlags {
  bool lane_chosen = false;
  bool not_open = false;
  bool retry_requested = false;
};

class GuidanceRegistry {
 public:
  static constexpr std::size_t kCap = 64;

  // A registry of its own (tests); `now_ms` is the monotonic clock.
  explicit GuidanceRegistry(std::function<std::int64_t()> now_ms = {});
  // The process-wide registry.
  static GuidanceRegistry& global();

  bool raise_step(std::string_view id, GuidedStep step, std::string_view cause);
  void retire_lane_step(std::string_view id, GuidedLane lane, std::string_view cause);
  void attach_step_sink(std::string_view id, std::optional<std::string> peer_name,
                        std::optional<TransferSummary> summary, StepSink sink);
  void apply_inbound_switch(std::string_view id, const wires::PathSwitch& msg);
  void guidance_record_answer(std::string_view id, PeerAnswer answer);
  void set_pair_lanes(std::string_view id, std::vector<GuidedLane> lanes);
  void set_internet_why(std::string_view id, InternetWhy why);
  void set_wifi_role(std::string_view id, WifiRole role);
  void add_failed_lane(std::string_view id, GuidedLane lane);
  void clear_failed_lanes(std::string_view id);
  void ask_internet_consent(std::string_view id);
  std::optional<GuidedLane> take_chosen_lane(std::string_view id);
  // A new handle on the transfer's wake notifier (tracks).
  SharedWake negotiation_wake(std::string_view id);
  // This device's user declined the transfer: final for the negotiation; wakes.
  void decline_here(std::string_view id);
  Decision take_decision(std::string_view id);
  void bump_heal_attempts(std::string_view id);
  std::uint32_t next_switch_seq(std::string_view id);
  // Sets the chosen lane only when none is set (none: leaves it); with
  // `consent` the internet is allowed. Wakes the transfer's waiters when it
  // changed either.
  void propose_chosen_lane(std::string_view id, std::optional<GuidedLane> lane, bool consent);
  // The user's pick: the chosen lane, the internet allowed with `consent`,
  // the heal count back to 0; wakes. Tracks the id again if it was evicted.
  void user_chose_lane(std::string_view id, GuidedLane lane, bool consent);
  // The user asked a stalled transfer to try again: the retry flag, the heal
  // count back to 0; wakes.
  void request_retry(std::string_view id);
  // Sets the chosen lane; gives the peer's name and this device's Wi-Fi role.
  std::pair<std::optional<std::string>, std::optional<WifiRole>> set_chosen_lane(std::string_view id, GuidedLane lane);

  bool has_lane_steps(std::string_view id) const;
  std::optional<NegotiationState> guidance_state_of(std::string_view id) const;
  std::optional<std::uint32_t> heal_attempts_of(std::string_view id) const;
  TrackedLane chosen_lane_of(std::string_view id) const;
  PickOutcome pick_outcome(std::string_view id) const;
  // Tracked, open and still without a chosen lane.
  std::optional<bool> awaiting_choice(std::string_view id) const;
  std::optional<std::pair<std::optional<std::string>, bool>> peer_name_and_consent(std::string_view id) const;
  // With consent: the chosen lane when usable now, else server-p2p. Without:
  // the chosen lane when it is usable now and not server-p2p.
  TrackedLane usable_chosen_lane(std::string_view id, const std::vector<GuidedLane>& usable_now) const;
  std::optional<NegotiationFlags> negotiation_flags(std::string_view id) const;
  // Copies of the entry's fields; none when not tracked (never creates one).
  std::optional<NegotiationView> negotiation_view(std::string_view id) const;
  // Whether healing onto the internet needs the user's yes first: false when
  // the send is already on server-p2p or has no server-p2p rung; else by the
  // consent (not asked: whether a sink can ask; asked: yes; granted: no);
  // false when not tracked.
  bool internet_needs_consent(std::string_view id, bool current_is_server_p2p, bool has_server_p2p_rung) const;

  void guidance_negotiation_ended(std::string_view id, bool quiet);
  void forget_negotiation(std::string_view id);

  std::size_t tracked_count() const;
  // The same, or none when the registry's lock is taken right now.
  std::optional<std::size_t> try_tracked_count() const;
  bool is_tracked(std::string_view id) const;
  // The guided_step rows, for tests and the snapshot.
  sm::GuidedStepRows step_rows() const;

 private:
  struct State {
    std::map<std::string, TrackedNegotiation, std::less<>> entries;
    sm::GuidedStepTable steps;
  };
  // Finds or creates the entry under the cap rule; the lock is held by the caller.
  TrackedNegotiation& track(State& s, std::string_view id);
  template <class F>
  auto look(std::string_view id, F fn) const;

  std::function<std::int64_t()> now_ms_;
  NamedMutex<State> state_{"guidance registry lock"};
  std::uint64_t next_insertion_ = 0;  // under the lock
};

}  // namespace qv::sessions
