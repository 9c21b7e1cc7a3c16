/*
 * Turns a typed target into an account id and sends the request, or carries an answer through the
 * server and into the local contact store. Both entry points open the friend server first and
 * return its error before doing anything else. An acceptance runs in a fixed order: server, key
 * fetch, pin, event, save, access list; a failure up to the pin returns before the listener is
 * told.
 */
#include "core/session/friends/friend_requests.h"

#include <algorithm>

#include "core/domain/utf8.h"
#include "core/services/accounts/unfinished_mark.h"
#include "core/services/friends/contact_store.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/contact_save.h"
#include "core/session/friends/friend_events.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_server.h"

namespace qv::friends {
namespace detail_friend_requests {

// The target without the white space around it and one leading "@".
std::string normalised_target(std::string_view target) {
  std::string_view t = trim_unicode_space(target);
  // Trimmed again after the "@", so "@ alpha" gives "alpha"; only one "@" goes, so "@@alpha" stays
  // "@alpha".
  if (t.starts_with('@')) t = trim_unicode_space(t.substr(1));
  return std::string(t);
}

bool is_account_id_text(std::string_view t) {
  // Length and digits alone decide: a handle of exactly 64 hex digits is taken for an account id
  // and never looked up.
  return t.size() == 64 && std::ranges::all_of(t, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string ascii_lowered(std::string_view t) {
  std::string out(t);
  // Only A to Z change ('A' 65 + 32 = 'a' 97), whatever the locale.
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
  return out;
}

}  // namespace detail_friend_requests

using namespace detail_friend_requests;

Result<std::string> request_friendship(session::CoreSession& core, std::string_view target) {
  auto server = open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  const std::string text = normalised_target(target);
  std::string account;
  if (is_account_id_text(text)) {
    account = ascii_lowered(text);
  } else {
    auto resolved = accounts::resolve_handle_on_server(core, text);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    account = std::move(*resolved);
  }
  if (auto sent = server->send_friend_request(account); !sent)
    return std::unexpected(map_contact_store_error(std::move(sent.error())));
  return account;
}

Status answer_friend_request(session::CoreSession& core, std::string_view account, bool accept) {
  auto server = open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  if (auto sent = server->respond_friend_request(account, accept); !sent)
    return std::unexpected(map_contact_store_error(std::move(sent.error())));
  if (accept) {
    auto key = fetch_friend_key(*server, account);
    if (!key) return std::unexpected(map_contact_store_error(std::move(key.error())));
    const std::string writer = server->creds.device_id();
    // Whole seconds, rounded down: 1'999 ms gives 1.
    const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
    // The key was fetched before this, so the contact store's lock covers only the pin and not the
    // network.
    auto pinned = core.friends().contacts.with(
        [&](ContactStore& s) { return pin_friend_contact(s, account, *key, now, writer); });
    if (!pinned) return std::unexpected(map_contact_store_error(std::move(pinned.error())));
    accounts::clear_unfinished_account_mark(core.data_dir());
    notify_friend_listener(core);
  }
  if (auto saved = save_contacts(core); !saved) return saved;
  // Comes after the pin because the list is copied into the contact the pin made. The result is
  // dropped: a list that wasn't replaced doesn't undo the acceptance.
  if (accept) (void)mirror_friend_device_acl(core, *server, account);
  return {};
}

}  // namespace qv::friends
