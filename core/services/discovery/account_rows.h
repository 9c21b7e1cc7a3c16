// The rows the unified device registry gets without any radio: this
// account's devices that the account server reports online (their server
// leg), a friend's devices marked with the friend's account, the stand-by row
// "friend:<account>" that shows a friend while none of its devices has a row,
// and the end of a friendship, which removes all of it. Also the tag by which
// friends recognise each other's LAN adverts.
//
// Each operation takes "unified devices lock" for its whole batch (the
// staleness sweep first, except where noted), releases it and only then hands
// the events, in order, to the listener. Nothing fails: a missing row or
// alias makes a step do nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"

namespace qv::discovery {

class UnifiedRegistry;

// The placeholder key of a friend account: "friend:" + account.
std::string friend_placeholder_key(const std::string& account);
// The account-level presence entry of a friend: "acct:" + account.
std::string friend_account_key(const std::string& account);

// One own device as the server sees it: an existing row gets its server leg
// on or off ("relay presence") and, online, the roster's name and tier own; a
// device without a row gets one only when online and below the row cap.
void upsert_same_account_row(UnifiedRegistry& reg, const std::string& device_id, bool online,
                             const std::string& roster_name);

// The friend's known devices (already followed by its proven ones): the
// friend-device table takes the list (an empty list leaves it as it was),
// devices that left it stop being the friend's, the rows of the friend's
// devices take its account and name, and the placeholder goes once any such
// row exists (it is never made here).
void update_friend_rows(UnifiedRegistry& reg, const std::string& account, const std::optional<std::string>& name,
                        const std::vector<std::string>& devices);

// The friendship ended: the friend-device entries, the account's presence
// entry and placeholder go, its rows lose the friend's marking (removed when
// nothing else keeps them). No sweep.
void end_friend_rows(UnifiedRegistry& reg, const std::string& account);

// A friend's LAN advert was recognised (the caller leaves out this account's
// own): the placeholder is shown on the LAN with the advertised address when
// it may serve as a dial hint, unless rows of the friend's devices exist or
// the table is full and holds no placeholder yet.
void friend_lan_presence(UnifiedRegistry& reg, const std::string& account, const std::optional<std::string>& name,
                         const std::string& addr);
// The friend's LAN sighting ended: the placeholder's LAN leg goes down.
void friend_lan_lost(UnifiedRegistry& reg, const std::string& account);

// One presence report of a friend account, as the friends service hands it
// over: its known devices and display name were read before.
struct FriendPresenceReport {
  std::string account;
  bool online = false;
  std::optional<std::vector<std::string>> online_devices;  // absent when the report named none
  std::vector<std::string> known_devices;
  std::optional<std::string> name;
};
// Applies the report to the rows (see the friends service's presence rows)
// and answers whether the account was online before it.
bool apply_friend_presence_rows(UnifiedRegistry& reg, const FriendPresenceReport& report);

// Whether the account-level entry of the friend has its server leg up.
bool friend_account_online(UnifiedRegistry& reg, const std::string& account);
// The accounts whose "acct:" presence entry has its server leg up: the
// friends presence reports online.
std::set<std::string> presence_online_accounts(UnifiedRegistry& reg);

// The 8-byte tag of a friend's LAN advert: HKDF-SHA256 with no salt over
// `key`, expanded with a fixed label, `identity` and the big-endian counter.
std::array<std::uint8_t, 8> friend_advert_tag(const crypto::ByteArray<32>& key, const crypto::ByteArray<32>& identity,
                                              std::uint64_t counter);

}  // namespace qv::discovery
