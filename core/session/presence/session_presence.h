// The core session's presence service: the PresencePort behind
// start_heartbeat and stop_heartbeat, and the host through which each beat of
// the heartbeat (services/presence/heartbeat.h) signs and sends the ping and
// applies the answer to the session: the pending offers (to the offer inbox),
// this account's online devices, the
// friends' presence, the siblings' sealed LAN candidates, the mailbox
// notices and the roster version (a roster pull when it moved).
//
// The service holds the session weakly; the session holds the service (its
// presence port), so dropping the session drops the beat host and ends the
// loop at its next beat.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/named_mutex.h"
#include "core/ports/presence_port.h"
#include "core/services/presence/heartbeat.h"
#include "core/services/presence/lan_candidate.h"
#include "core/wires/server_api/presence/presence_records.h"

namespace qv::session {

class CoreSession;
class SessionHooks;

// What the heartbeat last heard of one friend account.
struct FriendPresence {
  bool online = false;
  std::vector<std::string> devices;
  friend bool operator==(const FriendPresence&, const FriendPresence&) = default;
};

class SessionPresence final : public PresencePort, public std::enable_shared_from_this<SessionPresence> {
 public:
  // Mailbox item ids, and requesting accounts, already reported.
  static constexpr std::size_t kSeenMailboxCap = 64;

  SessionPresence(std::weak_ptr<CoreSession> core, presence::PresenceTimings timings);
  ~SessionPresence() override;

  Status signal_client_or_connect() override;
  // CertInvalid "device revoked: this device was removed from the account" on
  // a revoked device; with presence off, stops any heartbeat and succeeds;
  // the server client's or the identity's error when either cannot be had.
  // Otherwise replaces any running heartbeat with a new one.
  Status start_heartbeat() override;
  void stop_heartbeat() override;
  void disconnect_signal_server_after_transfers() override;

  bool heartbeat_running() const { return slot_.running(); }
  // Publishing a new value makes the heartbeat beat at once.
  const std::shared_ptr<presence::PresenceKick>& kick() const { return kick_; }
  std::map<std::string, FriendPresence> friend_presence() const;

  // The answer's parts, as a beat applies them.
  void apply_answer(CoreSession& core, const wires::PresencePingReply& reply);
  void open_sibling_candidates(CoreSession& core, const std::map<std::string, crypto::Bytes>& candidates);

 private:
  // The items of `items` whose id `seen` did not hold, in order, each marked
  // seen now (the oldest seen id going once the set is full).
  template <class T, class Id>
  static std::vector<const T*> newly_seen(NamedMutex<CappedOrderedMap<bool>>& seen, const std::vector<T>& items, Id id) {
    std::vector<const T*> fresh;
    seen.with([&](CappedOrderedMap<bool>& s) {
      for (const T& item : items) {
        std::string key = id(item);
        if (s.contains(key)) continue;
        s.insert(std::move(key), true);
        fresh.push_back(&item);
      }
    });
    return fresh;
  }

  std::weak_ptr<CoreSession> core_;
  presence::PresenceTimings timings_;
  std::shared_ptr<presence::PresenceKick> kick_ = std::make_shared<presence::PresenceKick>(0);
  presence::HeartbeatSlot slot_;
  // The host of the running loop; the loop holds it weakly.
  NamedMutex<std::shared_ptr<presence::HeartbeatHost>> host_{"heartbeat host lock"};
  NamedMutex<std::map<std::string, FriendPresence>> friends_{"friend presence lock"};
  NamedMutex<CappedOrderedMap<bool>> seen_mailbox_{"seen mailbox lock", kSeenMailboxCap};
  NamedMutex<CappedOrderedMap<bool>> seen_friend_requests_{"seen friend requests lock", kSeenMailboxCap};
  NamedMutex<presence::LanCandidateDropLog> drop_log_{"lan candidate drop log lock"};
  // Set while the roster pull an answer's roster version started still runs.
  std::shared_ptr<std::atomic<bool>> roster_refetching_ = std::make_shared<std::atomic<bool>>(false);
};

// Makes the session's presence service and installs it as its presence port.
std::shared_ptr<SessionPresence> install_session_presence(CoreSession& core, presence::PresenceTimings timings = {});

// Installs the presence service on every session `hooks` opens.
void join_presence_session_hooks(SessionHooks& hooks);

}  // namespace qv::session
