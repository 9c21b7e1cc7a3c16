/*
 * Refuses same-account control verbs on a BLE wire that a friend authenticated and lets other
 * verbs pass. The verb is tested first against a fixed list, and the link is asked who proved the
 * conn only when the verb is on it.
 */
#include "core/transports/ble/verb_scope.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {
namespace detail_verb_scope {

// Matching is exact, and a tenth verb needs the array size raised with it.
constexpr std::array<std::string_view, 9> kSameAccountVerbs = {
    "roster-sync",    "profile-sync",         "clipboard-update", "clipboard-hello", "clipboard-fetch",
    "clipboard-pull", "clipboard-pull-reply", "seed-epoch",       "account-rotate"};

}  // namespace detail_verb_scope

bool is_same_account_verb(std::string_view kind) {
  using detail_verb_scope::kSameAccountVerbs;
  return std::find(kSameAccountVerbs.begin(), kSameAccountVerbs.end(), kind) != kSameAccountVerbs.end();
}

Status check_control_verb_scope(const BleLink& link, std::string_view conn_id, std::string_view kind) {
  if (!is_same_account_verb(kind)) return {};
  auto account = link.friend_account_of_conn(conn_id);
  // A conn with no friend account passes: this check rules on friends only and does not show that
  // the wire is authenticated.
  if (!account) return {};
  log::warn(kWireLog, "refusing a same-account control verb on a FRIEND-authenticated BLE wire",
            {{"account", cut(*account, 8)}, {"kind", kind}});
  return fail(ErrorKind::VerificationFailed,
              fmt::format("{} is a same-account verb and this wire was authenticated by a pinned friend", kind));
}

}  // namespace qv::ble
