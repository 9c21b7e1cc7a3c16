/*
 * Recognises friends, siblings and paired devices on the LAN by tags that change with the epoch,
 * with no server call. Going out, the account keys and contacts become advert tokens or a dial
 * tag; coming in, an advert's tokens or a dialled tag are matched against the same data. A match
 * from resolve_lan_advert is what on_friend_lan_advert turns into device rows or account presence.
 * Tokens and both kinds of matching share the tag cache, and contacts and pairings are copied
 * before its lock is taken.
 */
#include "core/domain/crypto/random.h"

#include <algorithm>
#include <optional>

#include "core/identity/roster/roster_store.h"
#include "core/obs/log.h"
#include "core/domain/crypto/labels.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/friends/friend_dial_tag.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/friends/friend_tag_cache.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removed_devices.h"
#include "core/session/friends/friend_lan.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/session_friend_lan_sightings.h"
#include "core/session/nearby_pairing/session_pairing.h"

namespace qv::friends {
namespace detail_friend_lan {

// Gives nothing without credentials or when the account seed is not exactly kKeySize long. The
// seed is copied into its own SecretBytes, so the result does not depend on creds, which ends with
// this function.
std::optional<AdvertKeys> advert_keys(session::CoreSession& core) {
  auto creds = accounts::device_credentials_for_server(core);
  if (!creds || creds->account_seed.size() != crypto::kKeySize) return std::nullopt;
  return AdvertKeys{crypto::SecretBytes::copy_of(creds->account_seed.view()), creds->account_public,
                    creds->device_public, creds->device_id()};
}

VersionedJsonFields contact_fields(session::CoreSession& core) {
  return core.friends().contacts.with([](const ContactStore& s) { return s.fields; });
}

// Each pairing record's peer key and pairing key, for the paired tags.
std::vector<PairedPeer> paired_peers(session::CoreSession& core) {
  std::vector<PairedPeer> out;
  // Looks only at a pairing service that already exists; asking for tags does not create one.
  auto pairing = pairing::session_nearby_pairing_if_made(core);
  if (!pairing) return out;
  for (const auto& r : pairing->state()->pairing_records_snapshot()) {
    // The copy below takes exactly 32 bytes, so a record with a key of another length is passed
    // over.
    if (r.pairing_key.size() != 32) continue;
    PairedPeer p;
    p.device_pub = r.peer_device_pub;
    std::copy_n(r.pairing_key.view().begin(), 32, p.pairing_key.begin());
    out.push_back(p);
  }
  return out;
}

// This account's roster devices that are not revoked: only these may open a sibling beacon's name.
std::vector<std::string> live_roster_devices(session::CoreSession& core) {
  std::vector<std::string> out;
  auto roster = core.roster();
  // Without a roster the list is empty, so no sibling beacon's name can be opened.
  if (!roster) return out;
  for (const auto& [device, entry] : roster->snapshot().entries) {
    if (!session::revoked_on_account(core, device)) out.push_back(device);
  }
  return out;
}

std::uint64_t epoch_now(session::CoreSession& core) {
  // The clock counts milliseconds and advert_epoch takes whole seconds: 1'999 ms is passed as 1.
  return advert_epoch(static_cast<std::int64_t>(core.clock().unix_ms() / 1000), core.friend_timings().advert_epoch);
}

}  // namespace detail_friend_lan

using namespace detail_friend_lan;

std::vector<std::string> session_friend_advert_tokens(session::CoreSession& core, bool dark) {
  auto keys = advert_keys(core);
  if (!keys) return {};
  const NonceSource nonce = [] { return std::optional(crypto::random_array<12>()); };
  const auto contacts = contact_fields(core);
  // The paired tags go only into a dark advert, so a visible one does not read the pairing
  // records.
  const auto pairings = dark ? paired_peers(core) : std::vector<PairedPeer>{};
  return core.friends().tag_cache.with([&](FriendTagCache& cache) {
    // Set on every use, so the cache works with the session's present timings.
    cache.set_timings(core.friend_timings());
    return cache.tokens(*keys, contacts, dark, epoch_now(core), pairings, nonce);
  });
}

Result<std::string> session_friend_dial_tag(session::CoreSession& core, const crypto::Ed25519PublicKey& friend_account_pub) {
  auto keys = advert_keys(core);
  // The other functions here answer missing keys with an empty result; this one returns an error
  // the caller can show.
  if (!keys) return fail(ErrorKind::Keystore, "friend dial tag: no account key material on this device");
  return friend_dial_tag(keys->account_seed.key(), keys->account_pub, keys->device_id, friend_account_pub,
                         epoch_now(core));
}

std::optional<std::pair<std::string, std::string>> session_match_friend_dial_tag(session::CoreSession& core,
                                                                                  const std::string& tag) {
  auto keys = advert_keys(core);
  if (!keys) return std::nullopt;
  // The cache is handed this lister inside its own lock, so unified_friend_devices must not enter
  // the tag cache.
  const FriendDeviceLister devices_of = [&](std::string_view account) { return unified_friend_devices(core, account); };
  const auto contacts = contact_fields(core);
  const std::vector<std::string> tags = {tag};
  const std::uint64_t epoch = epoch_now(core);
  return core.friends().tag_cache.with([&](FriendTagCache& cache) {
    cache.set_timings(core.friend_timings());
    return cache.match_device_tag(*keys, contacts, devices_of, tags, crypto::labels::kFriendDialTag, epoch);
  });
}

std::optional<discovery::NearbyAdvert> build_dark_advert(session::CoreSession& core,
                                                         const crypto::ByteArray<32>& run_secret,
                                                         const std::string& lan_addr) {
  auto tokens = session_friend_advert_tokens(core, true);
  // Without tokens nobody could tell whose advert this is, and without an address nobody could
  // dial it, so none is built.
  if (tokens.empty() || lan_addr.empty()) return std::nullopt;
  discovery::NearbyAdvert advert;
  advert.alias = dark_alias_tag(run_secret, epoch_now(core));
  // Every dark advert carries this same constant instead of the real device id. Only the alias,
  // made from the run secret and the epoch, tells two hidden devices apart, which is why
  // resolve_lan_advert looks sightings up by it.
  advert.orv.device_id = std::string(kDarkAdvertDeviceId);
  advert.orv.control_addr = lan_addr;
  advert.friend_tokens = std::move(tokens);
  return advert;
}

std::optional<LanAdvertMatch> resolve_lan_advert(session::CoreSession& core, const discovery::NearbyDevice& advert) {
  if (advert.friend_tokens.empty()) return std::nullopt;
  auto keys = advert_keys(core);
  if (!keys) return std::nullopt;
  const auto own = core.identity().current_account_id();
  const FriendDeviceLister devices_of = [&](std::string_view account) { return unified_friend_devices(core, account); };
  // A hidden device's advert goes by its alias until its tokens name the device.
  const bool dark = advert.device_id == kDarkAdvertDeviceId;
  const AdvertSighting sighting{dark ? advert.display_name : advert.device_id, advert.device_id, advert.friend_tokens};
  const auto contacts = contact_fields(core);
  const auto pairings = dark ? paired_peers(core) : std::vector<PairedPeer>{};
  // The roster is read only for a dark advert; a visible one already carries its device id. With
  // no current account the account text is empty.
  const OwnAccountView own_view{own ? own->text() : std::string(),
                                dark ? live_roster_devices(core) : std::vector<std::string>{}};
  const std::uint64_t epoch = epoch_now(core);
  const auto r = core.friends().tag_cache.with([&](FriendTagCache& cache) {
    cache.set_timings(core.friend_timings());
    return cache.resolve(*keys, contacts, devices_of, pairings, own_view, sighting, epoch);
  });
  using Kind = AdvertResolution::Kind;
  // Only an account or a pairing counts as a match; any other outcome is treated like an advert
  // without tokens.
  if (r.kind != Kind::Account && r.kind != Kind::Paired) return std::nullopt;
  // The key is the device id: a dark advert's tag named it, a visible one carries it.
  return LanAdvertMatch{r.key, r.account_id};
}

void on_friend_lan_advert(session::CoreSession& core, const discovery::NearbyDevice& device,
                          const LanAdvertMatch& match) {
  const auto own = core.identity().current_account_id();
  // A match may name no account, or this account itself for a sibling. Neither is a friend, so no
  // friend row may come of it.
  if (match.account_id.empty() || (own && match.account_id == own->text())) return;
  const auto known = unified_friend_devices(core, match.account_id);
  // The tag proves the account, not which device sent it. A device row therefore also needs the
  // advert's device id among the friend's known devices.
  if (std::ranges::find(known, device.device_id) != known.end()) {
    log::info(kFriendsLogTarget, "friend recognised on LAN with no server call (rotating advert tag)",
              {{"account", match.account_id}});
    record_friend_lan_sighting(core, match.account_id, device);
    update_unified_friend_rows(core, match.account_id);
    return;
  }
  log::info(kFriendsLogTarget,
            "friend LAN tag matched but the sighted device is neither in its ACL-filtered set nor proven to belong to "
            "it \xE2\x80\x94 no device row, ACCOUNT-level presence only",
            {{"account", match.account_id}, {"cache_cold", known.empty()}});
  // The friend is shown as present under its account, with the address to reach it, and the
  // unconfirmed device gets no row. An empty known list, logged as cache_cold, ends here too.
  unified_friend_presence(core, match.account_id, device.control_addr);
}

}  // namespace qv::friends
