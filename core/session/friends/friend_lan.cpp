#include "core/session/friends/friend_lan.h"

#include <algorithm>
#include <optional>

#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/services/friends/friend_advert_tags.h"
#include "core/services/friends/friend_stores.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_rows.h"

namespace qv::friends {
namespace detail_friend_lan {

std::optional<AdvertKeys> advert_keys(session::CoreSession& core) {
  auto creds = accounts::device_credentials_for_server(core);
  if (!creds || creds->account_seed.size() != crypto::kKeySize) return std::nullopt;
  return AdvertKeys{crypto::SecretBytes::copy_of(creds->account_seed.view()), creds->account_public,
                    creds->device_public, creds->device_id()};
}

VersionedJsonFields contact_fields(session::CoreSession& core) {
  return core.friends().contacts.with([](const ContactStore& s) { return s.fields; });
}

std::uint64_t epoch_now(session::CoreSession& core) {
  return advert_epoch(static_cast<std::int64_t>(core.clock().unix_ms() / 1000));
}

}  // namespace detail_friend_lan

using namespace detail_friend_lan;

std::vector<std::string> session_friend_advert_tokens(session::CoreSession& core, bool dark) {
  auto keys = advert_keys(core);
  if (!keys) return {};
  const NonceSource nonce = [] { return std::optional(crypto::random_array<12>()); };
  return friend_advert_tokens(*keys, contact_fields(core), dark, epoch_now(core), {}, nonce);
}

void on_friend_lan_advert(session::CoreSession& core, const discovery::NearbyDevice& advert) {
  if (advert.friend_tokens.empty()) return;
  auto keys = advert_keys(core);
  if (!keys) return;
  const auto own = core.identity().current_account_id();
  const FriendDeviceLister devices_of = [&](std::string_view account) { return unified_friend_devices(core, account); };
  const AdvertSighting sighting{advert.device_id, advert.device_id, advert.friend_tokens};
  const auto r = resolve_advert_tokens(*keys, contact_fields(core), devices_of, {},
                                       OwnAccountView{own ? own->text() : std::string(), {}}, sighting, epoch_now(core));
  if (r.kind != AdvertResolution::Kind::Account || (own && r.account_id == own->text())) return;
  const auto known = unified_friend_devices(core, r.account_id);
  if (std::ranges::find(known, advert.device_id) != known.end()) {
    log::info(kFriendsLogTarget, "friend recognised on LAN with no server call (rotating advert tag)",
              {{"account", r.account_id}});
    update_unified_friend_rows(core, r.account_id);
    return;
  }
  log::info(kFriendsLogTarget,
            "friend LAN tag matched but the sighted device is neither in its ACL-filtered set nor proven to belong to "
            "it \xE2\x80\x94 no device row, ACCOUNT-level presence only",
            {{"account", r.account_id}, {"cache_cold", known.empty()}});
  unified_friend_presence(core, r.account_id, advert.control_addr);
}

}  // namespace qv::friends
