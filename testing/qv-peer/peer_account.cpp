/*
 * Turns one command line into one account operation on a core session and one piece of JSON text.
 * The verb and its operand count are checked against a table first, and the dispatch relies on
 * that check when it indexes operands. Recovery verbs are tried before the others. run_server_verb
 * gets the operation as a callback, next to one that installs a listener for roster events, and
 * the answer and the events share one line writer.
 */
#include "testing/qv-peer/peer_account.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/domain/command_error.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/register_exchange.h"
#include "core/session/core_session.h"
#include "core/session/recovery/account_recovery.h"
#include "core/session/recovery/recovery_phrase_ops.h"
#include "core/session/server_api_access.h"
#include "core/session/wipe_this_device.h"
#include "testing/qv-peer/peer_lines.h"
#include "testing/qv-peer/peer_road.h"
#include "testing/qv-peer/peer_server_verb.h"

namespace qv::peer {
namespace detail_peer_account {

using AccountArgs = ServerVerbArgs;

// Gives nothing for an unknown verb and for a wrong number of operands alike. "revoke" without a
// device id is found in the table, but 0 operands are not the 1 it asks for, so the caller prints
// the usage.
std::optional<AccountArgs> parse(const std::vector<std::string>& argv) {
  auto a = read_server_verb_args(argv);
  if (!a) return std::nullopt;
  struct Verb {
    std::string_view name;
    std::size_t operands;
  };
  // The number is the exact operand count, with no optional ones. It must cover the highest o[i]
  // the verb's branch reads, since those reads are unchecked. A new verb needs an entry here and a
  // branch of its own in run or run_recovery.
  static constexpr Verb kVerbs[] = {
      {"create", 1},      {"state", 0},          {"register", 0},        {"roster", 0},        {"revoke", 1},
      {"handle-otp", 1},  {"verify-handle", 2},  {"discard", 0},         {"wipe", 0},          {"delete-otp", 1},
      {"delete", 1},      {"reveal", 0},         {"confirm", 0},         {"recovery-status", 0},
      {"recovery-otp", 1}, {"recover", 3},       {"reset-code", 1},      {"reset", 4},
  };
  const auto verb = std::ranges::find(kVerbs, std::string_view(a->verb), &Verb::name);
  // The end test has to come first, as verb->operands may not be read when nothing was found.
  if (verb == std::end(kVerbs) || a->operands.size() != verb->operands) return std::nullopt;
  return a;
}

// Prints the shell's roster events as the listener hears them.
class PrintingRosterListener final : public accounts::RosterListener {
 public:
  explicit PrintingRosterListener(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  // Prints how many devices the roster has, not which ones; the roster verb gives the ids.
  void on_roster_updated(std::vector<identity::SignedCertBody> roster) override {
    lines_->write(nlohmann::json{{"event", "onRosterUpdated"}, {"devices", roster.size()}}.dump());
  }
  void on_account_revoked(std::string account_id, std::string handle) override {
    lines_->write(nlohmann::json{{"event", "onAccountRevoked"}, {"account_id", account_id}, {"handle", handle}}.dump());
  }

 private:
  std::shared_ptr<LineWriter> lines_;
};

// Fetches the roster with this device's credentials, hands it to the core, then answers from what
// the server sent. The ids keep the served order, which lets a caller pick a device by its
// position.
Result<std::string> roster_of(session::CoreSession& core) {
  auto api = session::build_api_http_client(core);
  if (!api) return fail(std::move(api.error()));
  auto creds = accounts::device_credentials_for_server(core);
  if (!creds) return fail(std::move(creds.error()));
  // The clock counts milliseconds and the fetch gets whole seconds: 1,700,000,000,999 becomes
  // 1,700,000,000.
  auto served = accounts::fetch_served_roster(**api, *creds, static_cast<std::int64_t>(core.clock().unix_ms() / 1000));
  // The account link has an error type of its own, so it is converted before it can travel in this
  // Result.
  if (!served) return fail(accounts::account_link_error_to_core(served.error()));
  accounts::merge_served_roster(core, creds->account_id, *served);
  nlohmann::json devices = nlohmann::json::array();
  nlohmann::json revoked = nlohmann::json::array();
  for (const auto& d : served->devices) devices.push_back(d.payload.device_id);
  for (const auto& r : served->revocations) revoked.push_back(r.payload.device_id);
  return nlohmann::json{{"roster_version", served->version}, {"devices", devices}, {"revoked", revoked}}.dump();
}

// For operations whose success has nothing to print. The text is the JSON literal null, so the
// final line reads {"ok":null}; an error is copied out, because `r` is const.
template <class R>
Result<std::string> as_null(const R& r) {
  if (!r) return fail(r.error());
  return std::string("null");
}

// The recovery verbs; nothing when `a` names another.
std::optional<Result<std::string>> run_recovery(session::CoreSession& core, const AccountArgs& a) {
  const auto& o = a.operands;
  if (a.verb == "reveal") {
    auto phrase = recovery::reveal_recovery_phrase(core);
    if (!phrase) return fail(std::move(phrase.error()));
    // Only a view into `phrase`, which must stay alive until the words are copied into the string
    // below. The dump then adds the quotes and escapes of a JSON string.
    const crypto::ByteView words = phrase->view();
    return nlohmann::json(std::string(words.begin(), words.end())).dump();
  }
  if (a.verb == "confirm") return as_null(recovery::confirm_recovery_phrase(core));
  if (a.verb == "recovery-status") return recovery::recovery_phrase_status_json(recovery::recovery_phrase_status(core));
  if (a.verb == "recovery-otp") return as_null(recovery::request_recovery_otp(core, o[0]));
  if (a.verb == "recover") {
    // The command line gives the handle, the code and the phrase; the last two arguments are fixed
    // here, unlike in reset, where all four come from the operands.
    auto account = recovery::recover_account(core, o[0], o[1], o[2], "qv-peer", "desktop");
    if (!account) return fail(std::move(account.error()));
    return nlohmann::json(*account).dump();
  }
  if (a.verb == "reset-code") return as_null(recovery::request_reset_code(core, o[0]));
  if (a.verb == "reset") return as_null(recovery::reset_account(core, o[0], o[1], o[2], o[3]));
  return std::nullopt;
}

// Whatever a branch returns on success must already be JSON text, be it a dumped object, null or a
// bare number.
Result<std::string> run(session::CoreSession& core, const AccountArgs& a) {
  const auto& o = a.operands;
  // The optional says whether the verb was a recovery one, the Result inside whether it worked. A
  // failed recovery verb therefore returns its error here and does not go on to the branches
  // below.
  if (auto r = run_recovery(core, a)) return std::move(*r);
  if (a.verb == "create") return as_null(accounts::create_account(core, o[0]));
  if (a.verb == "state") return accounts::account_state_json(accounts::account_state(core));
  if (a.verb == "register") {
    auto s = accounts::register_device_on_server(core);
    if (!s) return fail(std::move(s.error()));
    return accounts::account_info_json(*s);
  }
  if (a.verb == "roster") return roster_of(core);
  if (a.verb == "revoke") {
    auto v = accounts::revoke_device_on_server(core, o[0]);
    if (!v) return fail(std::move(v.error()));
    // A plain decimal number is valid JSON as it stands, so it needs no dump.
    return std::to_string(*v);
  }
  if (a.verb == "handle-otp") return as_null(accounts::request_handle_otp(core, o[0]));
  if (a.verb == "verify-handle") {
    auto s = accounts::verify_handle_otp(core, o[0], o[1]);
    if (!s) return fail(std::move(s.error()));
    return accounts::account_info_json(*s);
  }
  if (a.verb == "discard") return as_null(accounts::discard_unclaimed_account(core));
  if (a.verb == "wipe") return as_null(session::wipe_this_device(core, {}));
  if (a.verb == "delete-otp") return as_null(accounts::request_delete_account_otp(core, o[0]));
  // Only "delete" is left at this point: parse let in just the table's verbs, and the others have
  // returned above. A verb added to the table without its own branch would arrive here and delete
  // the account.
  auto receipt = accounts::delete_account(core, o[0]);
  if (!receipt) return fail(std::move(receipt.error()));
  return nlohmann::json{{"receipt_id", receipt->receipt_id},
                        {"deleted_at", receipt->deleted_at},
                        {"tables_purged", receipt->tables_purged}}
      .dump();
}

}  // namespace detail_peer_account

int run_account_verb(const std::vector<std::string>& argv) {
  auto args = detail_peer_account::parse(argv);
  // Checked before the line writer and the session exist, so a bad command line prints nothing on
  // standard output.
  if (!args) {
    std::fprintf(stderr,
                 "qv-peer: usage: qv-peer account DIR (create NAME | state | register | roster | revoke DEVICE_ID |\n"
                 "         handle-otp EMAIL | verify-handle EMAIL CODE | discard | wipe | delete-otp EMAIL |\n"
                 "         delete CODE | reveal | confirm | recovery-status | recovery-otp HANDLE |\n"
                 "         recover HANDLE CODE PHRASE | reset-code HANDLE | reset HANDLE CODE NAME TYPE)\n"
                 "         [--server URL] [--ca FILE]\n");
    return 2;
  }
  auto lines = stdout_lines();
  // Both callbacks hold `args` and `lines` by reference and so must run before this function
  // returns. The listener takes its own shared copy of the writer and may live longer.
  return run_server_verb(
      *args, lines,
      [&](session::CoreSession& core) {
        core.roster_listener_slot().with(
            [&](auto& l) { l = std::make_shared<detail_peer_account::PrintingRosterListener>(lines); });
      },
      [&](session::CoreSession& core) { return detail_peer_account::run(core, *args); });
}

}  // namespace qv::peer
