/*
 * Checks the rotation records a sibling handed over against the account's key chain as the server
 * check returns it. True means every record is on the chain, false that the chain could not be
 * consulted, and an error that the records are refused.
 */
#include "core/session/nearby_host/sibling_records_on_chain.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/core_session.h"

namespace qv::session {
namespace detail_sibling_records_on_chain {

constexpr std::string_view kRotationLog = "qv::svc::account";

bool on_chain(const identity::AccountRotateWire& record, const std::vector<identity::AccountRotateWire>& links) {
  // Records match by their new account key alone, normalized on both sides so that spelling does
  // not matter.
  const std::string key = identity::normalize_id_text(record.new_account_pub);
  return std::ranges::any_of(links, [&](const identity::AccountRotateWire& l) {
    return identity::normalize_id_text(l.new_account_pub) == key;
  });
}

}  // namespace detail_sibling_records_on_chain

Result<bool> install_sibling_records_from_chain(CoreSession& core, std::string_view peer,
                                                std::span<const identity::AccountRotateWire> records) {
  using namespace detail_sibling_records_on_chain;
  if (!core.signal_url_slot().with([](const std::optional<std::string>& u) { return u.has_value(); })) return false;
  auto checked = accounts::run_key_chain_check(core);
  if (!checked) {
    // Only an unanswered check is tolerated; any other failure stops the install.
    if (checked.error().kind == ErrorKind::Transport) {
      log::debug(kRotationLog, "sibling's rotation records installed as handed over: the server did not answer",
                 {{"peer", peer}, {"error", format_qv_error(checked.error())}});
      return false;
    }
    return fail(std::move(checked.error()));
  }
  // Static, so that `links` can refer to it when the roster has no chain; any record is then
  // refused.
  static const std::vector<identity::AccountRotateWire> kNoLinks;
  const auto& links = checked->roster.key_chain ? checked->roster.key_chain->links : kNoLinks;
  // The first record off the chain refuses the whole batch; an empty batch passes.
  for (const auto& record : records) {
    if (on_chain(record, links)) continue;
    const std::string text = fmt::format("rotation record from {} is not on the account's key chain — refused", peer);
    log::warn(kRotationLog, text);
    return fail(ErrorKind::CertInvalid, text);
  }
  return true;
}

}  // namespace qv::session
