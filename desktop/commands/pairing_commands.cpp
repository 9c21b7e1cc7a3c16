// The five pairing commands: each reads its arguments, takes the core, runs
// one operation of the session's nearby pairing on an offload thread and
// answers (the pairing id, the QR text, or null). What happens later reaches
// the front end as the pairing listener's events.
#include <memory>

#include "core/services/pairing/nearby_pairing.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"

namespace qv::desktop {
namespace detail_pairing_commands {

using Pairing = std::shared_ptr<pairing::NearbyPairing>;

// Runs `op` on the session's pairing service, or answers why there is none.
template <class Op>
Answer with_pairing(session::CoreSession& core, Op op) {
  // The lookup runs on every call and its failure becomes the command's rejection, so `op` is
  // never entered without a service.
  auto p = pairing::session_nearby_pairing(core);
  if (!p) return std::unexpected(Rejection::qv(std::move(p.error())));
  // `p` keeps its handle until `op` returns. The operations below therefore take it by reference
  // and may capture by reference themselves, as long as they finish before returning.
  return op(*p);
}

// Turns a service result into an answer: an error is moved into a rejection, and text goes through
// respond_string.
Answer string_answer(Result<std::string> r) {
  if (!r) return std::unexpected(Rejection::qv(std::move(r.error())));
  return respond_string(*r);
}

// Refusal comes in two stages. Without a core the outer expected fails and no work is handed over;
// a failure of the pairing itself comes later, as the Answer of the offloaded work. The closure
// owns its core handle, so it does not read the shell again when it runs.
std::expected<OffloadWork, Rejection> get_pairing_qr_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core)]() -> Answer {
    return with_pairing(*core, [](const Pairing& p) { return string_answer(p->get_pairing_qr()); });
  });
}

// Arguments are read before the core is taken, so a call that lacks both `deviceId` and a core is
// refused for the argument. `c` is used only here: the closure owns moved copies of what it needs.
std::expected<OffloadWork, Rejection> begin_pairing_command(CommandContext& c) {
  auto device_id = arg_string(c, "deviceId");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*device_id)]() -> Answer {
    // Capturing `id` by reference is enough, because with_pairing calls the operation before it
    // returns and the closure holds the string meanwhile.
    return with_pairing(*core, [&](const Pairing& p) { return string_answer(p->begin_pairing(id)); });
  });
}

// Same course as begin_pairing_command, with the scanned text passed on as given: a payload that
// does not parse is reported from the offloaded work, not here.
std::expected<OffloadWork, Rejection> begin_pairing_from_qr_command(CommandContext& c) {
  auto payload = arg_string(c, "qrPayload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), qr = std::move(*payload)]() -> Answer {
    return with_pairing(*core, [&](const Pairing& p) { return string_answer(p->begin_pairing_from_qr(qr)); });
  });
}

// Both arguments must be present before the core is asked for, `pairingId` first. The id and the
// list then move into the closure, and the service's status alone decides between null and a
// rejection.
std::expected<OffloadWork, Rejection> confirm_pairing_sas_command(CommandContext& c) {
  auto pairing_id = arg_string(c, "pairingId");
  if (!pairing_id) return std::unexpected(std::move(pairing_id.error()));
  auto expected = arg_string_list(c, "expectedSas");
  if (!expected) return std::unexpected(std::move(expected.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*pairing_id), sas = std::move(*expected)]() -> Answer {
    return with_pairing(*core, [&](const Pairing& p) { return respond_status(p->confirm_pairing_sas(id, sas)); });
  });
}

std::expected<OffloadWork, Rejection> cancel_pairing_command(CommandContext& c) {
  auto pairing_id = arg_string(c, "pairingId");
  if (!pairing_id) return std::unexpected(std::move(pairing_id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*pairing_id)]() -> Answer {
    // Nothing to cancel before the service exists.
    auto p = pairing::session_nearby_pairing_if_made(*core);
    // Having no service counts as success, so a cancel that comes too early answers null. Going
    // through with_pairing instead would ask for the service and could turn its failure into a
    // rejection.
    if (!p) return respond_unit();
    return respond_status(p->cancel_pairing(id));
  });
}

}  // namespace detail_pairing_commands

// All five go in as async because their handlers return OffloadWork; a handler that returns an
// Answer directly is registered with `sync`.
void install_pairing_commands(CommandTable& t) {
  using namespace detail_pairing_commands;
  t.async(CommandId::get_pairing_qr, get_pairing_qr_command);
  t.async(CommandId::begin_pairing, begin_pairing_command);
  t.async(CommandId::begin_pairing_from_qr, begin_pairing_from_qr_command);
  t.async(CommandId::confirm_pairing_sas, confirm_pairing_sas_command);
  t.async(CommandId::cancel_pairing, cancel_pairing_command);
}

}  // namespace qv::desktop
