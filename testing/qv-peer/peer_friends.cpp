/*
 * Runs one friends operation for a command line. The verb is looked up in a table that gives its
 * operand bounds and its handler, and run_server_verb is given a callback that runs that handler
 * on a core session. Handlers share one signature and return JSON text or an error. The operand
 * count is checked before a handler runs, which is why they index their operands without checking.
 */
#include "testing/qv-peer/peer_friends.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <map>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_settings.h"
#include "testing/qv-peer/peer_server_verb.h"

namespace qv::peer {
namespace detail_peer_friends {

using Run = Result<std::string> (*)(session::CoreSession&, const std::vector<std::string>&);

// Turns an operation that has no result of its own into the JSON text null, so the answer still
// carries a valid JSON value.
Result<std::string> null_or(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return std::string("null");
}

Result<std::string> claim(session::CoreSession& core, const std::vector<std::string>& o) {
  return null_or(friends::claim_username_core(core, o[0]));
}

Result<std::string> resolve(session::CoreSession& core, const std::vector<std::string>& o) {
  auto id = accounts::resolve_handle_on_server(core, o[0]);
  if (!id) return std::unexpected(std::move(id.error()));
  // Going through json quotes and escapes the id; a bare string would not be valid JSON.
  return nlohmann::json(*id).dump();
}

Result<std::string> refresh(session::CoreSession& core, const std::vector<std::string>&) {
  auto r = friends::refresh_friends(core);
  if (!r) return std::unexpected(std::move(r.error()));
  return friends::friend_rows_json(r->rows);
}

// Prints with the same row formatter as refresh, so the two outputs can be compared directly.
Result<std::string> snapshot(session::CoreSession& core, const std::vector<std::string>&) {
  return friends::friend_rows_json(friends::friends_snapshot_core(core));
}

Result<std::string> unfriend(session::CoreSession& core, const std::vector<std::string>& o) {
  return null_or(friends::unfriend_core(core, o[0]));
}

Result<std::string> block(session::CoreSession& core, const std::vector<std::string>& o) {
  return null_or(friends::block_user_core(core, o[0]));
}

Result<std::string> unblock(session::CoreSession& core, const std::vector<std::string>& o) {
  return null_or(friends::unblock_user_core(core, o[0]));
}

Result<std::string> devices(session::CoreSession& core, const std::vector<std::string>& o) {
  auto server = friends::open_friend_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto followed = friends::follow_friend_keys(core, *server, o[0]);
  // Following keys reports contact store errors, which have to be mapped to the error type the
  // handlers return; the failure to open the server above needs no mapping.
  if (!followed) return std::unexpected(friends::map_contact_store_error(std::move(followed.error())));
  // Made an array explicitly: a default json value is null, so a friend with no devices would
  // print null instead of [].
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : followed->devices)
    list.push_back({{"device_id", d.device_id}, {"name", d.name}, {"device_type", d.device_type}});
  return nlohmann::json{{"account_id", followed->account_id}, {"devices", list}}.dump();
}

Result<std::string> requests(session::CoreSession& core, const std::vector<std::string>&) {
  auto listed = friends::list_friend_requests_core(core);
  if (!listed) return std::unexpected(std::move(listed.error()));
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : *listed)
    out.push_back({{"from_account", r.from_account}, {"from_handle", r.from_handle}, {"created_at", r.created_at}});
  return out.dump();
}

Result<std::string> label(session::CoreSession& core, const std::vector<std::string>& o) {
  // An operand that was not given becomes nullopt, which stays distinct from one given as an empty
  // string. For "label ID Bobby" the nickname is Bobby and the preset nullopt.
  const auto at = [&](std::size_t i) { return o.size() > i ? std::optional<std::string>(o[i]) : std::nullopt; };
  return null_or(friends::set_friend_label_core(core, o[0], at(1), at(2)));
}

Result<std::string> auto_accept(session::CoreSession& core, const std::vector<std::string>& o) {
  // The table checks only how many operands there are, so the word is checked here. A wrong one
  // comes back as an error of the verb, not as the usage text, and the core is not called.
  if (o[1] != "on" && o[1] != "off") return std::unexpected(QvError(ErrorKind::InvalidArgument, "auto-accept takes on or off"));
  return null_or(friends::set_friend_auto_accept_core(core, o[0], o[1] == "on"));
}

// With ids: sets the list first. Prints the list the server holds.
Result<std::string> acl(session::CoreSession& core, const std::vector<std::string>& o) {
  // The first operand is the friend, the rest are the list. With the friend alone nothing is set,
  // so this verb cannot send an empty list.
  if (o.size() > 1) {
    if (auto set = friends::set_friend_device_acl_core(core, o[0], {o.begin() + 1, o.end()}); !set)
      return std::unexpected(set.error());
  }
  // Reached only if there was nothing to set or the setting succeeded. The list is read back, so
  // the output is not an echo of the operands.
  auto held = friends::get_friend_device_acl_core(core, o[0]);
  if (!held) return std::unexpected(std::move(held.error()));
  return nlohmann::json(*held).dump();
}

// Both bounds are inclusive and count the operands after the verb: label with {1, 3} takes ID, ID
// NICK or ID NICK PRESET.
struct Verb {
  std::size_t min_operands;
  std::size_t max_operands;
  Run run;
};

// The table is built once, on first use. Returning a reference to that one map is what lets
// run_friends_verb compare iterators from separate calls.
const std::map<std::string, Verb>& verbs() {
  static const std::map<std::string, Verb> table = {
      {"claim", {1, 1, claim}},     {"resolve", {1, 1, resolve}},   {"refresh", {0, 0, refresh}},
      {"snapshot", {0, 0, snapshot}}, {"unfriend", {1, 1, unfriend}}, {"block", {1, 1, block}},
      {"unblock", {1, 1, unblock}}, {"label", {1, 3, label}},       {"auto-accept", {2, 2, auto_accept}},
      {"acl", {1, SIZE_MAX, acl}},  {"devices", {1, 1, devices}},   {"requests", {0, 0, requests}},
  };
  return table;
}

}  // namespace detail_peer_friends

int run_friends_verb(const std::vector<std::string>& argv) {
  using namespace detail_peer_friends;
  auto args = read_server_verb_args(argv);
  // Arguments that did not parse are given the end iterator too, so the first test below stops
  // before args or verb is dereferenced. Keep that test first. "auto-accept ID" has one operand
  // where two are needed, so it ends in the usage text.
  const auto verb = args ? verbs().find(args->verb) : verbs().end();
  if (verb == verbs().end() || args->operands.size() < verb->second.min_operands ||
      args->operands.size() > verb->second.max_operands) {
    std::fprintf(stderr,
                 "qv-peer: usage: qv-peer friends DIR (claim NAME | resolve NAME | refresh | snapshot | unfriend ID |\n"
                 "         block ID | unblock ID | label ID [NICK [PRESET]] | auto-accept ID on|off | acl ID [IDS...] |\n"
                 "         devices ID | requests) [--server URL] [--ca FILE]\n");
    return 2;
  }
  // The callback refers to args and verb, locals of this function, so it must not be kept beyond
  // this call.
  return run_server_verb(*args, stdout_lines(), {},
                         [&](session::CoreSession& core) { return verb->second.run(core, args->operands); });
}

}  // namespace qv::peer
