// The six quick-share commands: each reads its arguments, takes the core and
// runs one operation of the session's quick share (the async ones on an
// offload thread), answering the card, a pairing id or null. Progress reaches
// the front end as the quick-share listener's events.
#include <memory>

#include "core/services/quick_share/quick_share_service.h"
#include "core/session/core_session.h"
#include "core/session/quick_share/session_quick_share.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/events/nearby_events.h"

namespace qv::desktop {
namespace detail_quick_share_commands {

using Quick = std::shared_ptr<quick_share::QuickShareService>;

// Runs `op` on the session's quick share, or answers with the reason there is none. `op` must
// finish before it returns, since it gets a reference to a handle held here.
template <class Op>
Answer with_quick(session::CoreSession& core, Op op) {
  auto q = quick_share::session_quick_share(core);
  if (!q) return std::unexpected(Rejection::qv(std::move(q.error())));
  return op(*q);
}

// Shared by the operations that yield a text on success; an error moves into the rejection
// unchanged.
Answer string_answer(Result<std::string> r) {
  if (!r) return std::unexpected(Rejection::qv(std::move(r.error())));
  return respond_string(*r);
}

// Only the core is checked before the work is handed over. A failure to get the service or to make
// the card arrives later, as the answer of the offloaded work.
std::expected<OffloadWork, Rejection> quick_share_show_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core)]() -> Answer {
    return with_quick(*core, [](const Quick& q) -> Answer {
      auto card = q->show();
      if (!card) return std::unexpected(Rejection::qv(std::move(card.error())));
      // The card is already written as JSON here, so it is not passed through string_answer, which
      // is for plain text.
      return quick_share_card_json(*card);
    });
  });
}

// Reading the argument comes first, then the core, then the work; the scanned text is parsed only
// on the offload thread. A missing `payload` is thus refused at once, an unreadable one through
// the work's answer.
std::expected<OffloadWork, Rejection> quick_share_begin_from_scan_command(CommandContext& c) {
  auto payload = arg_string(c, "payload");
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), text = std::move(*payload)]() -> Answer {
    // The card is read before anything else: a bad scan fails before the core is asked.
    auto qr = nearby::read_quick_share_qr(text);
    // Returning here leaves the quick share untouched: with_quick has not been called, so a bad
    // scan does not even ask for the service.
    if (!qr) return std::unexpected(Rejection::qv(std::move(qr.error())));
    // `qr` is a local of this closure and is used by reference; that holds because the operation
    // is over before with_quick returns.
    return with_quick(*core, [&](const Quick& q) { return string_answer(q->run_code(*qr, false, std::nullopt)); });
  });
}

// Takes typed digits where the scan command takes a card. They are not checked here, so a
// malformed code is reported by begin_from_code.
std::expected<OffloadWork, Rejection> quick_share_begin_from_code_command(CommandContext& c) {
  auto code = arg_string(c, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), digits = std::move(*code)]() -> Answer {
    return with_quick(*core, [&](const Quick& q) { return string_answer(q->begin_from_code(digits)); });
  });
}

// Takes the words alone and no pairing id, unlike the nearby pairing's confirm command: which
// pairing is meant is left to the service.
std::expected<OffloadWork, Rejection> quick_share_confirm_sas_command(CommandContext& c) {
  auto words = arg_string_list(c, "expectedSas");
  if (!words) return std::unexpected(std::move(words.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), sas = std::move(*words)]() -> Answer {
    return with_quick(*core, [&](const Quick& q) { return respond_status(q->confirm_sas(sas)); });
  });
}

// Runs directly on the calling side, without offloaded work, and answers null whether or not there
// was something to stop.
Answer quick_share_cancel_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Asks only for a service that has already been made, so cancelling does not bring one into
  // being.
  if (auto q = quick_share::session_quick_share_if_made(**core)) q->stop();
  return respond_unit();
}

// Same course as quick_share_cancel_command, but calls end_all where that one calls stop; the two
// are separate operations of the service and must not be swapped.
Answer end_quick_share_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (auto q = quick_share::session_quick_share_if_made(**core)) q->end_all();
  return respond_unit();
}

}  // namespace detail_quick_share_commands

// The registration must match the handler's type: the four that return OffloadWork are async,
// while cancelling and ending return an Answer and are sync.
void install_quick_share_commands(CommandTable& t) {
  using namespace detail_quick_share_commands;
  t.async(CommandId::quick_share_show, quick_share_show_command);
  t.async(CommandId::quick_share_begin_from_scan, quick_share_begin_from_scan_command);
  t.async(CommandId::quick_share_begin_from_code, quick_share_begin_from_code_command);
  t.async(CommandId::quick_share_confirm_sas, quick_share_confirm_sas_command);
  t.sync(CommandId::quick_share_cancel, quick_share_cancel_command);
  t.sync(CommandId::end_quick_share, end_quick_share_command);
}

}  // namespace qv::desktop
