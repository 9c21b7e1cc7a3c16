// The pairing state the core session keeps: the verified records by peer, the
// guard of peers that were unpaired, the epochs that order a commit against an
// unpair, this device's own id, the listener and the unified-device
// hook, the in-flight registry and the receiver a shown code armed, and the
// binding to pairings.bin that every change is saved through.
//
// Thread-safe. Each member sits behind its own named lock; the lock order is
// "pairing inflight lock" (released before the next), "pairing records lock",
// then, each in turn under it, "unpair guard lock", "record epochs lock",
// and "pairing local id lock"; the BLE tables only after the
// records lock is released; "pairing records store lock" only in a save, load
// or forget-all, with no other lock held. Listeners and hooks are called with
// none of these locks held. Saves, loads and forget-all touch the disk: call
// them from a plain thread or the blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/named_mutex.h"
#include "core/services/pairing/inflight_pairing.h"
#include "core/services/pairing/pairing_types.h"

namespace qv::pairing {

// Every bound of pairing in one value; tests shorten or step them.
struct PairingTimings {
  std::size_t max_inflight = 16;
  std::size_t max_pending_ble = 8;
  std::chrono::milliseconds line_silence{30000};
  std::chrono::milliseconds hello_replay{300000};
  std::chrono::milliseconds rearm_wait{10000};
  std::chrono::milliseconds pump_slice{150};
  // A pairing's whole life, however its lines come: a peer that keeps
  // talking without ever finishing does not hold a place for ever.
  std::chrono::milliseconds pairing_life{600000};
};

inline constexpr std::size_t kMaxPairingRecords = 256;
inline constexpr std::size_t kMaxUnpairGuard = 256;

enum class DowngradeResult : std::uint8_t { Removed, NothingToRemove, Superseded };

class LivePairingState {
 public:
  explicit LivePairingState(PairingTimings timings = {}) : timings_(timings) {}

  const PairingTimings& timings() const { return timings_; }

  // --- records -------------------------------------------------------------
  // The record of the peer. None for this device's own id (the local id):
  // no peer's record ever stands for this device, whatever is held under it.
  std::optional<VerifiedPairing> lookup_pairing_record(std::string_view device_id) const;
  // Whether lookup_pairing_record finds a record.
  bool has_pairing_record(std::string_view device_id) const;
  bool is_unpaired_peer(std::string_view device_id) const;
  std::vector<VerifiedPairing> pairing_records_snapshot() const;
  std::vector<std::string> paired_peer_ids() const;
  // The epoch of the peer's last commit; 0 when none.
  std::uint64_t record_epoch(std::string_view device_id) const;

  // Commits a verified pairing (dropped while the peer is in the unpair
  // guard) and saves. `peer_addr` ("ip:port") is noted with the LAN control
  // port when given.
  void commit_pairing_record(const std::string& pairing_id, const VerifiedPairing& v,
                             std::optional<std::string> peer_addr = std::nullopt);
  // Removes the peer's record unless a commit newer than `epoch` happened;
  // the peer enters the unpair guard. Saves.
  DowngradeResult downgrade_pairing(std::string_view device_id, std::uint64_t epoch);

  // --- the store -----------------------------------------------------------
  // Derives the store key, reads `dir`/pairings.bin, inserts its records
  // (skipping the ones its "unpaired" list names, which enter the unpair
  // guard), and binds the store. A file that is too large or does not open is
  // moved aside as "pairings.bin.corrupt-<unix seconds>" with a warning, and
  // the store starts empty and bound; a read error other than a missing file
  // warns and leaves the store unbound, so nothing overwrites what may still
  // be a good file.
  void load_pairing_records(const std::filesystem::path& dir, crypto::KeyView device_secret);
  // Writes the whole file through the binding; nothing while unbound.
  void save_pairing_records();
  // Unbinds the store, downgrades every peer, answers their ids. Nothing is
  // written until the next load.
  std::vector<std::string> forget_all_pairings();
  bool store_bound() const;

  // --- local id, listener, hook -------------------------------------------
  // The local id becomes the SHA-256 of the key; the unpair guard empties.
  void set_pairing_local_id(const Key32& device_pub);
  void clear_unpair_guard();
  std::optional<std::string> local_id() const;
  void set_pairing_listener(std::shared_ptr<PairingListener> l);
  // Or ListenerMissing "nearby pairing: set_pairing_listener not called".
  PairingResult<std::shared_ptr<PairingListener>> pairing_listener() const;
  void set_unified_hook(std::function<void(const std::string&)> hook);
  // Learns where a newly paired peer answers: its device id and its LAN
  // control address ("ip:53318"), for a pairing whose peer address is known
  // and is neither link-local, unique-local nor shared, so a send right after
  // the pairing can dial it before any advert of it is heard.
  using PeerAddressHook = std::function<void(const std::string& device_id, const boost::asio::ip::tcp::endpoint& control)>;
  void set_peer_address_hook(PeerAddressHook hook);
  // Takes a verified record-free pairing (mode "quick-send") as a quick-share
  // session; the peer's device id, or none when it was refused. Without a
  // hook such a pairing completes nowhere.
  using QuickEstablishHook =
      std::function<std::optional<std::string>(const VerifiedPairing&, const std::optional<std::string>& peer_addr)>;
  void set_quick_establish_hook(QuickEstablishHook hook);
  QuickEstablishHook quick_establish_hook() const;
  // Hears the six words of a quick-share pairing once they are ready.
  using QuickSasHook = std::function<void(const std::string& pairing_id, const std::vector<std::string>& words)>;
  void set_quick_sas_hook(QuickSasHook hook);
  QuickSasHook quick_sas_hook() const;
  // Hears a quick-share pairing this device started that ended unverified,
  // with the peer's abort reason when one came.
  using QuickFailedHook =
      std::function<void(const std::string& pairing_id, std::optional<wires::pairing::AbortReasonKind> reason)>;
  void set_quick_failed_hook(QuickFailedHook hook);
  QuickFailedHook quick_failed_hook() const;
  // Whether the device holds a live quick-share session (quick share
  // answers once it is made; before that nobody does).
  void set_quick_peer_check(std::function<bool(std::string_view)> check);
  bool is_quick_share_peer(std::string_view device_id) const;
  // Whether this device is discoverable now; no hook counts as not.
  void set_visibility_hook(std::function<bool()> hook);
  bool discoverable() const;

  // --- BLE tables ----------------------------------------------------------
  void note_ble_handle(const std::string& device_id, const std::string& conn_key);
  std::optional<std::string> ble_handle(std::string_view device_id) const;
  void note_ble_conn_peer(const std::string& conn_key, const std::string& device_id);
  std::optional<std::string> ble_conn_peer(std::string_view conn_key) const;

  // --- in-flight registry and armed receiver -------------------------------
  // DuplicatePairingId "nearby pairing: duplicate pairingId", TooManyConcurrent
  // "nearby pairing: too many concurrent pairings"; registers nothing.
  PairingResult<void> inflight_admission(const std::string& pairing_id) const;
  // The same refusals, checked again, else inserts.
  PairingResult<void> pairing_inflight_insert(const std::string& pairing_id, std::shared_ptr<InflightPairing> p);
  std::shared_ptr<InflightPairing> inflight_record_for(std::string_view pairing_id) const;
  std::shared_ptr<InflightPairing> pairing_inflight_remove(std::string_view pairing_id);
  std::vector<std::pair<std::string, std::shared_ptr<InflightPairing>>> snapshot_inflight_pairings() const;

  // Replaces (and releases) the armed receiver.
  void arm_receiver(std::shared_ptr<SharedEngine> receiver);
  std::shared_ptr<SharedEngine> take_armed_receiver();

 private:
  bool is_local_id(std::string_view device_id) const;
  struct Records {
    std::map<std::string, VerifiedPairing, std::less<>> by_peer;
    std::deque<std::string> order;  // insertion order, oldest first
  };
  struct Guard {
    std::deque<std::string> order;
    std::set<std::string, std::less<>> ids;
  };
  struct StoreBinding {
    std::filesystem::path path;
    crypto::SecretBytes key;
  };

  void guard_add(Guard& g, const std::string& id);

  PairingTimings timings_;
  NamedMutex<std::unordered_map<std::string, std::shared_ptr<InflightPairing>>> inflight_{"pairing inflight lock"};
  NamedMutex<Records> records_{"pairing records lock"};
  NamedMutex<Guard> unpair_guard_{"unpair guard lock"};
  NamedMutex<std::map<std::string, std::uint64_t, std::less<>>> epochs_{"record epochs lock"};
  std::atomic<std::uint64_t> epoch_counter_{0};
  NamedMutex<std::optional<std::string>> local_id_{"pairing local id lock"};
  NamedMutex<std::shared_ptr<PairingListener>> listener_{"pairing listener lock"};
  NamedMutex<std::function<void(const std::string&)>> unified_hook_{"unified hook lock"};
  NamedMutex<PeerAddressHook> peer_address_hook_{"peer address hook lock"};
  NamedMutex<std::function<bool()>> visibility_{"pairing visibility lock"};
  NamedMutex<QuickEstablishHook> quick_establish_{"quick establish hook lock"};
  NamedMutex<QuickSasHook> quick_sas_{"quick sas hook lock"};
  NamedMutex<QuickFailedHook> quick_failed_{"quick failed hook lock"};
  NamedMutex<std::function<bool(std::string_view)>> quick_peer_{"quick peer check lock"};
  NamedMutex<std::map<std::string, std::string, std::less<>>> ble_conn_peers_{"pairing ble_conn_peers lock"};
  NamedMutex<std::map<std::string, std::string, std::less<>>> ble_handles_{"pairing ble_handles lock"};
  NamedMutex<std::optional<StoreBinding>> store_{"pairing records store lock"};
  NamedMutex<std::shared_ptr<SharedEngine>> armed_{"pairing armed lock"};
  // Orders saves, so the file always holds the latest change.
  std::mutex save_order_;
};

}  // namespace qv::pairing
