// What the core session keeps for adding a device: the live offer and the
// tasks that serve it (its accept loop and beacon), the joiner's discovery
// and the offers it heard, the abort of the running join, and the bounds they
// all read. Each slot is empty when the session opens.
//
// Each slot's lock is held only to take, put or replace its entry; stopping a
// task (and waiting for its end) happens after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/task_guard.h"
#include "core/platform/watch.h"
#include "core/services/enroll/account_invite.h"
#include "core/services/enroll/enroll_beacon.h"
#include "core/services/enroll/enroll_timings.h"
#include "core/services/enroll/inviter_exchange.h"
#include "core/services/enroll/joiner_exchange.h"
#include "core/services/enroll/offer_task.h"
#include "core/services/enroll/seen_offers.h"

namespace qv::session {

// Adding a device and account invites.
inline constexpr std::string_view kEnrollLogTarget = "qv::svc::enroll";

// A task of the enrollment slots: its guard (stop flag and abort) and a mark
// that turns ready once the task's frame is gone, which is when a listener it
// held has released its port.
class EnrollTask {
 public:
  EnrollTask(std::shared_ptr<TaskGuard> guard, std::shared_future<void> ended)
      : guard_(std::move(guard)), ended_(std::move(ended)) {}
  // Raises the stop flag and aborts the task. Thread-safe.
  void stop() const;
  // stop(), then waits (a plain thread) until the task has ended, at most
  // `bound` (logged when it runs out).
  void stop_and_wait(std::chrono::milliseconds bound) const;

 private:
  std::shared_ptr<TaskGuard> guard_;
  std::shared_future<void> ended_;
};

// Set when destroyed: a task's frame holds one, so its end is known however
// the task ended (returned, aborted, dropped unrun).
struct EnrollTaskEndMark {
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  EnrollTaskEndMark() = default;
  EnrollTaskEndMark(EnrollTaskEndMark&& other) noexcept : ended(std::move(other.ended)) {}
  EnrollTaskEndMark(const EnrollTaskEndMark&) = delete;
  ~EnrollTaskEndMark() {
    if (ended) ended->set_value();
  }
};

// The offer a device of the account shows: its URL and code, and the cells
// its accept loop (and an account invite) share. One exchange at most takes
// the session out of its cell. Dropping the last holder stops the task.
struct LiveEnrollOffer {
  std::string url;
  std::string code;
  crypto::ByteArray<16> enroll_id{};
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<enroll::ApprovalCell> approval = std::make_shared<enroll::ApprovalCell>();
  std::shared_ptr<enroll::OfferSessionCell> session = std::make_shared<enroll::OfferSessionCell>("offer cell lock");
  NamedMutex<std::shared_ptr<EnrollTask>> task{"task lock"};
  // Who hears of the offer's exchange, and what adds the issued certificate
  // to the roster: an exchange over BLE takes them from here.
  std::shared_ptr<enroll::EnrollListener> listener;
  enroll::RosterAddHook roster_add;

  std::string enroll_id_hex() const;
  // Raises the stop flag, wakes the approval wait and aborts the task.
  void stop_task() const;
  ~LiveEnrollOffer();
};

// A join over BLE that waits for its dialed link.
struct PendingBleEnroll {
  std::string target;   // as the caller named the device
  std::string address;  // the BLE address dialed
  std::optional<enroll::AddDeviceUrl> offer;  // from a QR; none: asked for over the link
  std::shared_ptr<const enroll::EnrollIdentity> identity;
  std::shared_ptr<enroll::EnrollListener> listener;
};
inline constexpr std::size_t kPendingBleEnrollCap = 8;

// An invite this device was sent, while its user has not answered. The
// decision is 0 undecided, 1 accept, 2 accept replacing the account, 3
// decline; a command stores it and raises the wake.
struct PendingInvite {
  std::string enroll_id;  // 32 lowercase hex
  NamedMutex<std::uint8_t> decision{"invite decision lock", 0};
  platform::Watch<std::uint64_t> wake{0};
};
inline constexpr std::size_t kParkedInviteCap = 8;

struct SessionEnrollState {
  enroll::EnrollPorts ports{};
  enroll::EnrollTimings timings{};
  NamedMutex<std::shared_ptr<LiveEnrollOffer>> live_offer{"live_enroll_offer lock"};
  NamedMutex<std::shared_ptr<EnrollTask>> beacon{"enroll beacon lock"};
  NamedMutex<std::shared_ptr<EnrollTask>> discovery{"enroll beacon listen lock"};
  NamedMutex<std::shared_ptr<enroll::JoinAbort>> join_abort{"join abort lock"};
  // Shared with the discovery task, which may still be ending when the
  // session goes.
  std::shared_ptr<enroll::SeenOffers> seen = std::make_shared<enroll::SeenOffers>();
  std::shared_ptr<enroll::OfferSeenSink> offer_seen_sink = std::make_shared<enroll::OfferSeenSink>("offer seen sink lock");
  // The offer a joiner over BLE reaches ("ble_enroll_offer lock"): the live
  // LAN offer itself when one was live at its start.
  NamedMutex<std::shared_ptr<LiveEnrollOffer>> ble_offer{"ble_enroll_offer lock"};
  NamedMutex<std::vector<PendingBleEnroll>> ble_pending{"ble_pending_enroll lock"};
  // Invites of this device waiting for their dialed link, by the BLE address
  // dialed.
  NamedMutex<std::map<std::string, enroll::InviteContext, std::less<>>> parked_invites{"pending invite lock"};
  // The invite this device was sent and shows (at most one).
  NamedMutex<std::shared_ptr<PendingInvite>> invite_recipient{"invite recipient lock"};
  // Who hears of invites sent to this device.
  NamedMutex<std::shared_ptr<enroll::EnrollListener>> invite_listener{"enroll invite listener lock"};
  // How long an account invite waits for its answer (ms); set at open from
  // the timings and not changed afterwards.
  std::atomic<std::uint64_t> invite_response_bound_ms{180'000};
};

}  // namespace qv::session
