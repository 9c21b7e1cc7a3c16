#include "core/session/friends/device_accounts.h"

#include <algorithm>

#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/core_session.h"
#include "core/session/device_removal/removed_devices.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/nearby_pairing/session_pairing.h"

namespace qv::friends {

namespace detail_device_accounts {

bool account_blocked(session::CoreSession& core, std::string_view account) {
  return core.friends().contacts.with([&](const ContactStore& s) { return contact_level_of(s.fields, account) == 1; });
}

std::string current_account_text(session::CoreSession& core) {
  const auto a = core.identity().current_account_id();
  return a ? a->text() : std::string();
}

class SessionTierSources final : public wires::PeerTierSources {
 public:
  explicit SessionTierSources(session::CoreSession& core) : core_(core) {}
  bool has_pairing_record(std::string_view device_id) const override {
    auto made = pairing::session_nearby_pairing_if_made(core_);
    auto state = made ? made->state() : nullptr;
    return state && state->has_pairing_record(device_id);
  }
  Result<bool> on_own_roster(std::string_view device_id) const override { return is_sibling_device(core_, device_id); }
  bool is_friend_device(std::string_view device_id) const override {
    return friend_contact_of_device(core_, device_id).has_value();
  }

 private:
  session::CoreSession& core_;
};

}  // namespace detail_device_accounts
using namespace detail_device_accounts;

bool is_sibling_device(session::CoreSession& core, std::string_view device_id) {
  auto roster = core.roster();
  if (!roster || device_id.empty() || device_id == roster->self_device_id()) return false;
  // A revoked device may still sit in a roster this device holds: it is no
  // sibling for all that.
  if (session::revoked_on_account(core, device_id)) return false;
  return roster->snapshot().entries.contains(std::string(device_id));
}

std::optional<std::string> proven_account_of_device(session::CoreSession& core, std::string_view device_id) {
  return core.friends().proven.with([&](const ProvenDevices& p) -> std::optional<std::string> {
    for (const auto& [id, d] : p.entries)
      if (id == device_id) return d.account_id;
    return std::nullopt;
  });
}

std::vector<std::string> proven_devices_of_account(session::CoreSession& core, std::string_view account) {
  return core.friends().proven.with([&](const ProvenDevices& p) {
    std::vector<std::string> out;
    for (const auto& [id, d] : p.entries)
      if (d.account_id == account) out.push_back(id);
    return out;
  });
}

std::optional<std::string> friend_account_of_device(session::CoreSession& core, std::string_view device_id) {
  if (device_id.empty()) return std::nullopt;
  std::optional<std::string> account;
  if (is_sibling_device(core, device_id)) {
    account = current_account_text(core);
    if (account->empty()) account.reset();
  } else {
    account = nearby::friend_account_of(core, device_id);
  }
  if (account && account_blocked(core, *account)) return std::nullopt;
  return account;
}

std::optional<std::string> friend_contact_of_device(session::CoreSession& core, std::string_view device_id) {
  auto account = friend_account_of_device(core, device_id);
  if (!account || *account == current_account_text(core)) return std::nullopt;
  const bool friend_level =
      core.friends().contacts.with([&](const ContactStore& s) { return contact_of(s.fields, *account).has_value(); });
  return friend_level ? account : std::nullopt;
}

std::optional<wires::PeerTier> device_peer_tier(session::CoreSession& core, std::string_view device_id) {
  return wires::peer_tier(SessionTierSources(core), device_id);
}

std::vector<std::pair<std::string, crypto::ByteArray<32>>> known_device_keys(session::CoreSession& core) {
  const std::string own = current_account_text(core);
  std::vector<std::pair<std::string, crypto::ByteArray<32>>> out;
  auto friends = core.friends().device_ids.with([](const FriendDeviceIds& m) { return m; });
  for (const auto& [account, devices] : friends) {
    if (account_blocked(core, account)) continue;
    for (const auto& d : devices) out.emplace_back(d.device_id, d.device_key);
  }
  auto proven = core.friends().proven.with([](const ProvenDevices& p) { return p.entries; });
  for (const auto& [id, d] : proven) {
    if (!d.key || d.account_id == own || account_blocked(core, d.account_id)) continue;
    out.emplace_back(id, *d.key);
  }
  return out;
}

}  // namespace qv::friends
