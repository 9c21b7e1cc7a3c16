/*
 * Holds the device's pairing records in memory, mirrors them to one sealed file, and tracks the
 * pairings now running together with the hooks and link notes around them. A finished pairing
 * enters through commit_pairing_record and is ended by downgrade_pairing; both change memory under
 * the records lock and then call save_pairing_records, which writes nothing until
 * load_pairing_records has bound a file. The save lock is taken before the records lock, and hooks
 * run after their slot's lock is released. The order list and the map of records hold the same
 * ids, which the `at` lookups rely on.
 */
#include "core/services/pairing/live_pairing_state.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "core/domain/crypto/sha256.h"
#include "core/obs/log.h"
#include "core/platform/clocks.h"
#include "core/platform/posix/write_atomic.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_file.h"

namespace qv::pairing {
namespace detail_live_pairing_state {

constexpr std::string_view kStoreLogTarget = "qv::svc::pairing";

// The load acts on the difference: Missing and TooLarge go on with empty contents and bind the
// path, while Failed leaves the file untouched and unbound.
enum class ReadOutcome : std::uint8_t { Read, Missing, TooLarge, Failed };

struct FileRead {
  ReadOutcome outcome = ReadOutcome::Missing;
  crypto::Bytes bytes;
  std::uintmax_t size = 0;
  std::string why;
};

FileRead read_store(const std::filesystem::path& path) {
  FileRead r;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    r.outcome = ec == std::errc::no_such_file_or_directory ? ReadOutcome::Missing : ReadOutcome::Failed;
    r.why = ec.message();
    return r;
  }
  r.size = size;
  if (size > kPairingFileCap) {
    r.outcome = ReadOutcome::TooLarge;
    return r;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    r.outcome = errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
    r.why = std::strerror(errno);
    return r;
  }
  r.bytes.resize(size);
  in.read(reinterpret_cast<char*>(r.bytes.data()), std::streamsize(size));
  // Fewer bytes than the size just read counts as Failed, not as a damaged store, so the file is
  // not moved aside.
  if (std::size_t(in.gcount()) != size) {
    r.outcome = ReadOutcome::Failed;
    r.why = "short read";
    return r;
  }
  r.outcome = ReadOutcome::Read;
  return r;
}

void move_aside(const std::filesystem::path& path) {
  // The suffix is the time in whole seconds, as in 1,700,000,000,123 ms giving 1700000000. The old
  // bytes stay on disk under that name when later saves write to `path`.
  const auto aside = path.string() + ".corrupt-" + std::to_string(core_unix_now_ms() / 1000);
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) {
    log::warn(kStoreLogTarget, "could not move the unreadable pairing record store aside", {{"error", ec.message()}});
  } else {
    log::warn(kStoreLogTarget, "moved the unreadable pairing record store aside",
              {{"as", std::filesystem::path(aside).filename().string()}});
  }
}

}  // namespace detail_live_pairing_state

using namespace detail_live_pairing_state;

std::optional<VerifiedPairing> LivePairingState::lookup_pairing_record(std::string_view device_id) const {
  // This device is never its own peer, even if a record carries its id.
  if (is_local_id(device_id)) return std::nullopt;
  return records_.with([&](const Records& r) -> std::optional<VerifiedPairing> {
    auto it = r.by_peer.find(device_id);
    if (it == r.by_peer.end()) return std::nullopt;
    // A copy, because the entry may be replaced or erased once the lock is released.
    return it->second.clone();
  });
}

bool LivePairingState::has_pairing_record(std::string_view device_id) const {
  if (is_local_id(device_id)) return false;
  return records_.with([&](const Records& r) { return r.by_peer.contains(device_id); });
}

bool LivePairingState::is_local_id(std::string_view device_id) const {
  return local_id_.with([&](const auto& id) { return id && *id == device_id; });
}

bool LivePairingState::is_unpaired_peer(std::string_view device_id) const {
  return unpair_guard_.with([&](const Guard& g) { return g.ids.contains(device_id); });
}

std::vector<VerifiedPairing> LivePairingState::pairing_records_snapshot() const {
  return records_.with([](const Records& r) {
    std::vector<VerifiedPairing> out;
    // The result runs oldest first and has one entry per public key, even if two ids lead to the
    // same key.
    std::set<Key32> seen;
    for (const auto& id : r.order) {
      const auto& v = r.by_peer.at(id);
      if (seen.insert(v.peer_device_pub).second) out.push_back(v.clone());
    }
    return out;
  });
}

std::vector<std::string> LivePairingState::paired_peer_ids() const {
  return records_.with([](const Records& r) { return std::vector<std::string>(r.order.begin(), r.order.end()); });
}

std::uint64_t LivePairingState::record_epoch(std::string_view device_id) const {
  return epochs_.with([&](const auto& e) {
    auto it = e.find(device_id);
    // 0 stands for no entry; a record loaded from the file has none until its peer is paired anew.
    return it == e.end() ? std::uint64_t{0} : it->second;
  });
}

void LivePairingState::guard_add(Guard& g, const std::string& id) {
  // An id already held keeps its place, so a second unpair does not delay its removal when the
  // guard is full.
  if (g.ids.contains(id)) return;
  if (g.order.size() >= kMaxUnpairGuard) {
    g.ids.erase(g.order.front());
    g.order.pop_front();
  }
  g.order.push_back(id);
  g.ids.insert(id);
}

namespace detail_live_pairing_state {

// The LAN control port at the address a pairing reached the peer on; none
// for text that is no address, and for scopes that do not reach across a LAN.
std::optional<boost::asio::ip::tcp::endpoint> lan_control_of(const std::string& addr_text) {
  auto parsed = parse_socket_addr(addr_text, kLanControlPort);
  if (!parsed) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(parsed->ip, ec);
  if (ec) return std::nullopt;
  const auto scope = platform::classify_ip_scope(ip);
  if (scope == platform::IpScope::LinkLocal || scope == platform::IpScope::UniqueLocal ||
      scope == platform::IpScope::Shared) {
    return std::nullopt;
  }
  return boost::asio::ip::tcp::endpoint(ip, kLanControlPort);
}

}  // namespace detail_live_pairing_state

void LivePairingState::commit_pairing_record(const std::string& pairing_id, const VerifiedPairing& v,
                                             std::optional<std::string> peer_addr) {
  std::optional<std::string> conn_key;
  if (auto entry = inflight_record_for(pairing_id)) conn_key = entry->ble_conn_key;
  const auto peer = device_id_of(v.peer_device_pub);
  enum class Step { Dropped, Same, Inserted };
  const Step step = records_.with([&](Records& r) {
    // Asked under the records lock, where downgrade_pairing also fills the guard, so a commit
    // racing with an unpair falls wholly before or wholly after it; after it, the commit is
    // dropped.
    if (is_unpaired_peer(peer)) return Step::Dropped;
    auto it = r.by_peer.find(peer);
    // The same transcript hash means the same pairing reported twice: it keeps its epoch, and no
    // hook runs again, though the file is still saved.
    if (it != r.by_peer.end() && it->second.transcript_hash == v.transcript_hash) return Step::Same;
    if (it != r.by_peer.end()) {
      // A new pairing with a known peer keeps its old place in the order, so it is not counted as
      // the newest when the table is full.
      it->second = v.clone();
    } else {
      if (r.order.size() >= kMaxPairingRecords) {
        const auto oldest = r.order.front();
        r.order.pop_front();
        r.by_peer.erase(oldest);
        epochs_.with([&](auto& e) { e.erase(oldest); });
      }
      r.by_peer.emplace(peer, v.clone());
      r.order.push_back(peer);
    }
    // A rising number shared by all peers marks this commit; downgrade_pairing compares against it
    // to spare a pairing newer than the decision to end it.
    const auto epoch = ++epoch_counter_;
    epochs_.with([&](auto& e) { e[peer] = epoch; });
    return Step::Inserted;
  });
  if (step == Step::Dropped) return;
  // Outside the records lock, because saving takes the save lock first and the records lock inside
  // it; the reverse order here could deadlock.
  save_pairing_records();
  if (step == Step::Same) return;
  if (peer_addr) {
    // The copied hook is called with no lock held, so it may call back into this object.
    auto hook = peer_address_hook_.with([](const auto& h) { return h; });
    if (auto control = detail_live_pairing_state::lan_control_of(*peer_addr); hook && control) hook(peer, *control);
  }
  if (conn_key) note_ble_handle(peer, *conn_key);
  auto hook = unified_hook_.with([](const auto& h) { return h; });
  if (hook) hook(peer);
}

// `epoch` is meant to be a record_epoch value read before deciding to unpair. If that was 4 and a
// new commit has since made it 5, 5 > 4 keeps the record and returns Superseded; an equal epoch,
// or no entry, goes ahead.
DowngradeResult LivePairingState::downgrade_pairing(std::string_view device_id, std::uint64_t epoch) {
  const std::string peer(device_id);
  std::optional<bool> removed = records_.with([&](Records& r) -> std::optional<bool> {
    const bool newer = epochs_.with([&](const auto& e) {
      auto it = e.find(peer);
      return it != e.end() && it->second > epoch;
    });
    if (newer) return std::nullopt;
    // The guard gets the id even without a record, so a pairing still running with this peer
    // cannot be committed afterwards; it holds until the guard is cleared or the id is pushed out.
    unpair_guard_.with([&](Guard& g) { guard_add(g, peer); });
    epochs_.with([&](auto& e) { e.erase(peer); });
    const bool had = r.by_peer.erase(peer) > 0;
    std::erase(r.order, peer);
    return had;
  });
  if (!removed) return DowngradeResult::Superseded;
  ble_handles_.with([&](auto& m) { m.erase(peer); });
  ble_conn_peers_.with([&](auto& m) { std::erase_if(m, [&](const auto& kv) { return kv.second == peer; }); });
  // Saved even when nothing was removed, since the guard list is part of the file.
  save_pairing_records();
  return *removed ? DowngradeResult::Removed : DowngradeResult::NothingToRemove;
}

void LivePairingState::load_pairing_records(const std::filesystem::path& dir, crypto::KeyView device_secret) {
  // Held to the end, so no save can write between reading the file and binding it.
  std::lock_guard order(save_order_);
  auto key = pairing_store_key(device_secret);
  const auto path = dir / kPairingsFileName;
  auto read = read_store(path);
  PairingFileContents contents;
  switch (read.outcome) {
    case ReadOutcome::Missing: break;
    case ReadOutcome::Failed:
      // The file may be good and only unreachable now: never overwrite it.
      log::warn(kStoreLogTarget, "pairing record store could not be read, leaving it unbound", {{"error", read.why}});
      return;
    case ReadOutcome::TooLarge:
      log::warn(kStoreLogTarget,
                fmt::format("pairing record store is {} bytes, past the {} cap — ignoring it", read.size, kPairingFileCap));
      move_aside(path);
      break;
    case ReadOutcome::Read: {
      auto opened = open_pairing_file(key.key(), read.bytes);
      if (opened) {
        contents = std::move(*opened);
      } else {
        log::warn(kStoreLogTarget, "pairing record store unreadable, starting empty");
        // The file would otherwise be replaced by the next save, as the path is still bound below.
        move_aside(path);
      }
      break;
    }
  }
  const std::set<std::string, std::less<>> unpaired(contents.unpaired.begin(), contents.unpaired.end());
  unpair_guard_.with([&](Guard& g) {
    for (const auto& id : contents.unpaired) guard_add(g, id);
  });
  records_.with([&](Records& r) {
    for (auto& rec : contents.records) {
      // When the file lists an id both as unpaired and as a record, the unpairing wins.
      if (unpaired.contains(rec.peer_id)) continue;
      // Records may already be in memory; pushing a known id again would put it in the order twice
      // and break the match with the map.
      if (!r.by_peer.contains(rec.peer_id)) {
        if (r.order.size() >= kMaxPairingRecords) {
          r.by_peer.erase(r.order.front());
          r.order.pop_front();
        }
        r.order.push_back(rec.peer_id);
      }
      r.by_peer.insert_or_assign(rec.peer_id, std::move(rec.pairing));
    }
  });
  store_.with([&](auto& s) { s = StoreBinding{path, std::move(key)}; });
}

void LivePairingState::save_pairing_records() {
  // Covers both the snapshot and the write; otherwise a slower save could put an older snapshot
  // over a newer file.
  std::lock_guard order(save_order_);
  auto target = store_.with([](const auto& s) -> std::optional<std::pair<std::filesystem::path, crypto::SecretBytes>> {
    if (!s) return std::nullopt;
    return std::pair{s->path, s->key.clone()};
  });
  if (!target) return;
  PairingFileContents contents;
  records_.with([&](const Records& r) {
    for (const auto& id : r.order) contents.records.push_back({id, r.by_peer.at(id).clone()});
  });
  // Written in guard order, so after a reload the oldest ids are still the first to be pushed out.
  unpair_guard_.with([&](const Guard& g) { contents.unpaired.assign(g.order.begin(), g.order.end()); });
  const auto file = seal_pairing_file(target->second.key(), contents);
  if (auto w = platform::write_atomic(target->first, file); !w) {
    log::warn(kStoreLogTarget, "persisting pairing records failed", {{"error", w.error().text()}});
  }
  // The copied records wipe their keys as they go.
}

std::vector<std::string> LivePairingState::forget_all_pairings() {
  {
    std::lock_guard order(save_order_);
    // Unbinding comes first, so the downgrades below change memory and leave the file as it is.
    // The save lock makes this wait for a write in progress, and the block releases it because
    // each downgrade takes it again.
    store_.with([](auto& s) { s.reset(); });
  }
  const auto ids = paired_peer_ids();
  for (const auto& id : ids) (void)downgrade_pairing(id, UINT64_MAX);
  return ids;
}

bool LivePairingState::store_bound() const {
  return store_.with([](const auto& s) { return s.has_value(); });
}

void LivePairingState::set_pairing_local_id(const Key32& device_pub) {
  local_id_.with([&](auto& id) { id = device_id_of(device_pub); });
  // This also empties a guard filled by load_pairing_records, so the id has to be set before the
  // load if the stored unpairings are to count.
  clear_unpair_guard();
}

void LivePairingState::clear_unpair_guard() {
  unpair_guard_.with([](Guard& g) {
    g.order.clear();
    g.ids.clear();
  });
}

std::optional<std::string> LivePairingState::local_id() const {
  return local_id_.with([](const auto& id) { return id; });
}

void LivePairingState::set_pairing_listener(std::shared_ptr<PairingListener> l) {
  listener_.with([&](auto& slot) { slot = std::move(l); });
}

PairingResult<std::shared_ptr<PairingListener>> LivePairingState::pairing_listener() const {
  auto l = listener_.with([](const auto& slot) { return slot; });
  if (!l) {
    return wires::pairing::pairing_fail(PairingErrorKind::ListenerMissing,
                                        "nearby pairing: set_pairing_listener not called");
  }
  return l;
}

void LivePairingState::set_peer_address_hook(PeerAddressHook hook) {
  peer_address_hook_.with([&](auto& h) { h = std::move(hook); });
}

void LivePairingState::set_unified_hook(std::function<void(const std::string&)> hook) {
  unified_hook_.with([&](auto& slot) { slot = std::move(hook); });
}

void LivePairingState::set_visibility_hook(std::function<bool()> hook) {
  visibility_.with([&](auto& slot) { slot = std::move(hook); });
}

bool LivePairingState::discoverable() const {
  auto hook = visibility_.with([](const auto& slot) { return slot; });
  return hook && hook();
}

void LivePairingState::note_ble_handle(const std::string& device_id, const std::string& conn_key) {
  // One link per device, the latest; the second map below runs from conn to device, and
  // downgrade_pairing clears both for the peer.
  ble_handles_.with([&](auto& m) { m[device_id] = conn_key; });
}

std::optional<std::string> LivePairingState::ble_handle(std::string_view device_id) const {
  return ble_handles_.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(device_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void LivePairingState::note_ble_conn_peer(const std::string& conn_key, const std::string& device_id) {
  ble_conn_peers_.with([&](auto& m) { m[conn_key] = device_id; });
}

std::optional<std::string> LivePairingState::ble_conn_peer(std::string_view conn_key) const {
  return ble_conn_peers_.with([&](const auto& m) -> std::optional<std::string> {
    auto it = m.find(conn_key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

// An early answer that reserves nothing: another pairing may take the place before
// pairing_inflight_insert, which therefore repeats both tests under the same lock as its insert. A
// duplicate id is reported first, even when the table is full.
PairingResult<void> LivePairingState::inflight_admission(const std::string& pairing_id) const {
  return inflight_.with([&](const auto& m) -> PairingResult<void> {
    if (m.contains(pairing_id)) {
      return wires::pairing::pairing_fail(PairingErrorKind::DuplicatePairingId, "nearby pairing: duplicate pairingId");
    }
    if (m.size() >= timings_.max_inflight) {
      return wires::pairing::pairing_fail(PairingErrorKind::TooManyConcurrent,
                                          "nearby pairing: too many concurrent pairings");
    }
    return {};
  });
}

PairingResult<void> LivePairingState::pairing_inflight_insert(const std::string& pairing_id,
                                                              std::shared_ptr<InflightPairing> p) {
  return inflight_.with([&](auto& m) -> PairingResult<void> {
    if (m.contains(pairing_id)) {
      return wires::pairing::pairing_fail(PairingErrorKind::DuplicatePairingId, "nearby pairing: duplicate pairingId");
    }
    if (m.size() >= timings_.max_inflight) {
      return wires::pairing::pairing_fail(PairingErrorKind::TooManyConcurrent,
                                          "nearby pairing: too many concurrent pairings");
    }
    m.emplace(pairing_id, std::move(p));
    return {};
  });
}

std::shared_ptr<InflightPairing> LivePairingState::inflight_record_for(std::string_view pairing_id) const {
  return inflight_.with([&](const auto& m) -> std::shared_ptr<InflightPairing> {
    auto it = m.find(std::string(pairing_id));
    return it == m.end() ? nullptr : it->second;
  });
}

std::shared_ptr<InflightPairing> LivePairingState::pairing_inflight_remove(std::string_view pairing_id) {
  return inflight_.with([&](auto& m) -> std::shared_ptr<InflightPairing> {
    auto it = m.find(std::string(pairing_id));
    if (it == m.end()) return nullptr;
    // Handed out, so that if this was the last owner the engine is destroyed after the lock is
    // released.
    auto p = std::move(it->second);
    m.erase(it);
    return p;
  });
}

std::vector<std::pair<std::string, std::shared_ptr<InflightPairing>>> LivePairingState::snapshot_inflight_pairings()
    const {
  return inflight_.with([](const auto& m) {
    return std::vector<std::pair<std::string, std::shared_ptr<InflightPairing>>>(m.begin(), m.end());
  });
}

void LivePairingState::arm_receiver(std::shared_ptr<SharedEngine> receiver) {
  auto old = armed_.with([&](auto& slot) { return std::exchange(slot, std::move(receiver)); });
  (void)old;  // released outside the lock
}

std::shared_ptr<SharedEngine> LivePairingState::take_armed_receiver() {
  // Taking empties the slot in one step, so of two callers one gets the engine and the other null.
  return armed_.with([](auto& slot) { return std::exchange(slot, nullptr); });
}

void LivePairingState::set_quick_establish_hook(QuickEstablishHook hook) {
  quick_establish_.with([&](QuickEstablishHook& h) { h = std::move(hook); });
}

LivePairingState::QuickEstablishHook LivePairingState::quick_establish_hook() const {
  // May be empty, and calling an empty std::function throws, so the caller has to test the copy
  // first. The two getters below behave alike.
  return quick_establish_.with([](const QuickEstablishHook& h) { return h; });
}

void LivePairingState::set_quick_sas_hook(QuickSasHook hook) {
  quick_sas_.with([&](QuickSasHook& h) { h = std::move(hook); });
}

LivePairingState::QuickSasHook LivePairingState::quick_sas_hook() const {
  return quick_sas_.with([](const QuickSasHook& h) { return h; });
}

void LivePairingState::set_quick_failed_hook(QuickFailedHook hook) {
  quick_failed_.with([&](QuickFailedHook& h) { h = std::move(hook); });
}

LivePairingState::QuickFailedHook LivePairingState::quick_failed_hook() const {
  return quick_failed_.with([](const QuickFailedHook& h) { return h; });
}

void LivePairingState::set_quick_peer_check(std::function<bool(std::string_view)> check) {
  quick_peer_.with([&](auto& c) { c = std::move(check); });
}

bool LivePairingState::is_quick_share_peer(std::string_view device_id) const {
  auto check = quick_peer_.with([](const auto& c) { return c; });
  // With no check installed, no peer counts as a quick share peer; the copy runs outside the lock.
  return check && check(device_id);
}

}  // namespace qv::pairing
