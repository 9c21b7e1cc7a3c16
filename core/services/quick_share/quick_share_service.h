// Quick share as the core runs it: the showing device's window (its card,
// code, LAN beacon and keeper), the scanning and typing device's starts, the
// word compare, and the end of every session. The handshake itself is the
// nearby pairing's record-free mode; its outcome becomes a record here.
//
// Thread-safe. The command operations (show, stop, the two begins, confirm,
// end) block their calling thread until the core runtime has done the step:
// call them from an offload thread, never from a runtime worker. Each slot
// sits behind its own lock ("quick armed lock", "quick beacon lock", "quick
// listener lock"), taken one at a time; listeners are called with none held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/nearby/quick_share_qr.h"
#include "core/domain/crypto/nearby/quick_share_rendezvous_token.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/join_handle.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/raw_stream.h"
#include "core/ports/transports/socket_addr.h"
#include "core/services/pairing/inflight_pairing.h"
#include "core/services/pairing/quick_share_listener.h"
#include "core/services/pairing/pairing_wire.h"
#include "core/services/quick_share/quick_held_groups.h"
#include "core/services/quick_share/quick_rendezvous.h"
#include "core/services/quick_share/quick_share_records.h"
#include "core/services/quick_share/quick_share_timings.h"
#include "core/wires/lan_discovery/beacon_socket.h"

namespace qv {
class SafeRuntime;
class TaskList;
}  // namespace qv

namespace qv::pairing {
class NearbyPairing;
}

namespace qv::quick_share {

// The quick-share port's socket: the window's beacon goes out through it, a
// typing device listens on it.
using QuickBeaconSocket = lan::BeaconSocket;

// The BLE side of a window: whether the radio can carry the code and the
// token on the advert. Absent on a device without BLE control.
class QuickShareBle {
 public:
  virtual ~QuickShareBle() = default;
  // The radio is available, BLE control has a role, the device is visible.
  virtual bool can_carry_code() = 0;
  // The advertiser is on the air.
  virtual bool advertising_up() = 0;
  virtual Status advertise_token(const nearby::RendezvousToken& token) = 0;
  virtual void withdraw_token() = 0;
  // BLE control has a role but the system refused to start a scan.
  virtual bool scan_refused() { return false; }
  // Ends the BLE lanes of these peers' sessions, telling each (sealed) when
  // `tell`; a link something else still needs is kept.
  virtual void end_session_lanes(const std::vector<std::string>& peers, bool tell) { (void)peers, (void)tell; }
  // The slot now waits for `token`: an advert that carried it moments ago
  // counts as this sighting, so the dial need not wait for the next one.
  virtual void rendezvous_armed(const nearby::RendezvousToken& token) { (void)token; }
};

struct QuickSharePorts {
  std::function<Result<pairing::PairingIdentity>()> identity;
  // This device's LAN control address for pairing ("ip:port"), or none.
  std::function<std::optional<std::string>()> lan_address;
  // A connected stream to a peer's LAN control address.
  std::function<boost::asio::awaitable<Result<std::unique_ptr<ports::RawStream>>>(ports::SocketAddr)> dial;
  // The quick-share socket; an error leaves that lane out.
  std::function<Result<std::shared_ptr<QuickBeaconSocket>>()> open_beacon;
  // The LAN control port a typed code is answered on.
  std::uint16_t control_port = 53318;
  std::shared_ptr<QuickShareBle> ble;
  // Whether the peer has an accepted transfer running (spares its session).
  std::function<bool(std::string_view)> transfer_running;
  // The peer's "quick-share-end" sealed under its session's control seal, as
  // one line; none when it cannot be sealed (never sent in the clear).
  std::function<std::optional<std::string>(std::string_view peer)> seal_end;
};

// The window a shown card stands for.
struct QuickWindow {
  pairing::QuickShareCard card;
  nearby::CodeNonce hello_key{};
  nearby::RendezvousToken token{};
  // Wrong codes per asker (a LAN source address, a BLE peer).
  std::map<std::string, std::uint32_t, std::less<>> wrong_codes;
  std::shared_ptr<pairing::SharedEngine> engine;
};

class QuickShareService : public std::enable_shared_from_this<QuickShareService> {
 public:
  QuickShareService(std::shared_ptr<pairing::NearbyPairing> pairing, QuickSharePorts ports,
                    std::shared_ptr<SafeRuntime> runtime, TaskList* tasks, const WaitClock& clock,
                    QuickShareTimings timings = {});
  // Installs the record-free completion and the word notice on the pairing
  // state; call once after construction.
  void install();

  void set_listener(std::shared_ptr<pairing::QuickShareListener> listener);

  // --- the showing device -------------------------------------------------
  Result<pairing::QuickShareCard> show();
  // Takes the window down, its token and beacon with it; aborts pairings that
  // wait on the word compare. Never fails.
  void stop();
  // The offer line for a quick-code request from `asker` (its LAN source
  // address or BLE peer) that matches the armed window; none for anything
  // else. An asker that sent the window its limit of wrong codes is refused
  // until the window ends, the right code included.
  std::optional<std::string> answer_code_line(std::string_view line, std::string_view asker);
  // Serves a connection whose first line is a "quick-send" hello: the armed
  // window's engine answers it.
  boost::asio::awaitable<void> serve_quick_pairing(std::unique_ptr<ports::RawStream> stream, std::string first_line);
  // The same over any pairing wire (a BLE link) whose first line, still
  // pending on it, is `hello_line`: the verified peer, or none (the failure
  // reaches the listener). A hello that does not prove the card the window
  // shows leaves the window armed; one that does spends it.
  boost::asio::awaitable<std::optional<std::string>> serve_quick_wire(std::shared_ptr<pairing::PairingWire> wire,
                                                                      std::string hello_line,
                                                                      std::optional<std::string> peer_addr);

  // --- the scanning and typing device ---------------------------------------
  // The pairing id of the attempt toward a scanned card.
  Result<std::string> begin_from_scan(std::string_view payload);
  // The pairing id of the attempt toward the device showing `code`.
  Result<std::string> begin_from_code(std::string_view code);
  // A parsed card, as scanned or as a typed code answered it (`answered_from`).
  Result<std::string> run_code(const nearby::QuickShareQr& qr, bool from_code,
                               std::optional<ports::SocketAddr> answered_from);

  // The initiator toward a card (scanned, or answered for a typed code):
  // the card's expiry with its grace is checked, earlier sessions are
  // superseded. The engine, its hello prepared.
  Result<std::shared_ptr<pairing::SharedEngine>> prepare_initiator(const nearby::QuickShareQr& qr);
  // The BLE rendezvous the typed code and the scanned card arm.
  QuickRendezvousSlot& rendezvous() { return rendezvous_; }
  // A failed quick-share handshake this device started, as the listener hears it.
  void report_failed(const std::string& pairing_id, std::optional<wires::pairing::AbortReasonKind> reason);
  const std::shared_ptr<pairing::NearbyPairing>& pairing() const { return pairing_; }
  const WaitClock& clock() const { return clock_; }
  // Ends the earlier sessions before a new code or scan (a session whose
  // transfer still runs is spared).
  void supersede();

  // --- both ---------------------------------------------------------------
  Status confirm_sas(const std::vector<std::string>& words);
  // Ends every quick-share session (and stops the window). Never fails.
  void end_all();
  // The peer ended its session: its record goes.
  void on_peer_end(std::string_view peer_id);

  // The quick-share record the receive side and the control seal trust for
  // `peer_id` (refreshing its last use), or none.
  std::optional<QuickShareRecord> touch_quick_share_record(std::string_view peer_id);
  // Read-only lookup: no refresh.
  std::optional<QuickShareRecord> lookup_quick_share_record(std::string_view peer_id) const;
  // Every live record (the stale ones pruned first, their sessions ended).
  std::vector<std::pair<std::string, QuickShareRecord>> live_quick_share_records();
  QuickShareRecords& records() { return records_; }
  // The direct Wi-Fi groups the sessions hold; a session's end gives its back.
  QuickHeldGroups& held_groups() { return held_groups_; }
  std::optional<QuickWindow> armed_window() const;
  const QuickShareTimings& timings() const { return timings_; }

 private:
  std::optional<std::string> on_verified(const pairing::VerifiedPairing& v, const std::optional<std::string>& addr);
  void on_words(const std::string& pairing_id, const std::vector<std::string>& words);
  void end_sessions(const std::vector<EndedPeer>& peers, pairing::QuickShareEndReason reason);
  Result<std::string> arm_scan(const nearby::QuickShareQr& qr);
  // Tells the peers with a LAN address, each on a connection of its own.
  void tell_lan_peers_ended(const std::vector<std::string>& peers);
  static boost::asio::awaitable<void> send_lan_end(std::weak_ptr<QuickShareService> weak, ports::SocketAddr addr,
                                                   std::string line);
  Status check_not_expired(const nearby::QuickShareQr& qr) const;
  static boost::asio::awaitable<void> run_scan_expiry_watch(std::weak_ptr<QuickShareService> weak,
                                                            nearby::RendezvousToken token);
  void disarm(pairing::QuickShareDisarmReason reason);
  void stop_beacon();
  std::shared_ptr<pairing::QuickShareListener> listener() const;
  boost::asio::awaitable<void> run_beacon(std::weak_ptr<QuickShareService> weak, std::shared_ptr<QuickBeaconSocket> sock,
                                          std::string text, std::shared_ptr<std::atomic<bool>> stop);
  static boost::asio::awaitable<void> run_keeper(std::weak_ptr<QuickShareService> weak, std::string code,
                                                 std::uint64_t armed_at, std::uint64_t deadline_mono);
  boost::asio::awaitable<Result<nearby::QuickShareQr>> exchange_code(ports::SocketAddr addr, std::string code);

  std::shared_ptr<pairing::NearbyPairing> pairing_;
  QuickSharePorts ports_;
  std::weak_ptr<SafeRuntime> runtime_;
  TaskList* tasks_;
  const WaitClock& clock_;
  QuickShareTimings timings_;
  QuickShareRecords records_;
  QuickHeldGroups held_groups_;
  QuickRendezvousSlot rendezvous_;
  mutable NamedMutex<std::optional<QuickWindow>> armed_{"quick armed lock"};
  NamedMutex<std::shared_ptr<std::atomic<bool>>> beacon_{"quick beacon lock"};
  NamedMutex<std::shared_ptr<pairing::QuickShareListener>> listener_{"quick listener lock"};
  // The compares this side's confirm answers: a refused one's failure is the
  // confirm's answer, not the listener's. A failure that comes while the
  // confirm still runs waits for it: whether the words were refused here is
  // only known once the confirm returns.
  struct ClosedCompares {
    std::set<std::string> closed;
    std::set<std::string> confirming;
    std::map<std::string, std::optional<wires::pairing::AbortReasonKind>> deferred;
  };
  NamedMutex<ClosedCompares> closed_here_{"quick closed compares lock"};
  // The confirm of `pairing_id` returned (`refused_here`: it refused the
  // words): a failure that came meanwhile is reported unless it was refused.
  void confirm_returned(const std::string& pairing_id, bool refused_here);
};

}  // namespace qv::quick_share
