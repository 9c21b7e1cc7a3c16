// Adding a device to the account. On a device of the account: the offer it
// shows over the LAN (an add-device URL as a QR code, and six digits to type)
// or over BLE, and the approval of the six words both screens show. On the
// device that joins: the join by code, by URL or over BLE, its cancel, and
// the enroll discovery that hears offers nearby so a typed code finds one.
// The exchanges run in the core; their progress reaches the page as the
// events of the enrollment listener each start hands over.
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/session/core_session.h"
#include "core/session/enroll/account_change_watch.h"
#include "core/session/enroll/session_enroll.h"
#include "core/session/enroll/session_enroll_ble.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/enroll/session_invite.h"
#include "core/wires/lan_discovery/local_ipv4.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/core_offload.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/enroll_events.h"

namespace qv::desktop {
namespace enrollment_commands_detail {

using Core = std::shared_ptr<session::CoreSession>;

// Decides which side of an enrollment this device may take: offers and approvals need an account,
// and a join needs there to be none.
bool has_account(session::CoreSession& core) { return identity::keystore_has_account(core.keystore()); }

// Either letter case passes here; the core compares the lowercase form.
bool is_enroll_id_text(std::string_view text) { return crypto::hex_decode_array<16>(text).has_value(); }

// Six bytes, each an ASCII digit.
bool is_six_digits(std::string_view code) {
  // Compares bytes rather than asking the locale, so digits of other scripts fail. The code stays
  // text throughout, which keeps leading zeros: "012345" passes and "12345" does not.
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The address the kernel would route toward the wider network from; the
// loopback address when there is none.
std::string offer_lan_address() {
  // Yields nothing when no such address is found; the offer is then still made, but with an
  // address only this machine can reach.
  auto ip = lan::connected_udp_local_ipv4();
  if (!ip) return "127.0.0.1";
  return fmt::format("{}.{}.{}.{}", (*ip)[0], (*ip)[1], (*ip)[2], (*ip)[3]);
}

// One slot serves the LAN offer, the BLE offer and the joins, so a later start replaces the
// listener of an earlier one. The pointer to void hides the type but still destroys the listener
// properly.
void keep_listener(CoreState& state, std::shared_ptr<void> listener) {
  state.enroll_listener.with([&](auto& slot) { slot = std::move(listener); });
}

// --- the offering device -------------------------------------------------

std::expected<OffloadWork, Rejection> start_enrollment_offer_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Checked before any work is handed over, so a device without an account never starts an offload
  // thread for this.
  if (!has_account(**core)) return std::unexpected(Rejection::of(ErrorKind::NoAccount, "no account"));
  auto listener = std::make_shared<ShellEnrollListener>(c.shell.app());
  std::string address = offer_lan_address();
  // The work holds the core, the state and the listener by shared pointer and refers to neither
  // the shell nor the context, because an offload thread is not joined and may outlive both.
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle(), listener,
                      address = std::move(address)]() -> Answer {
    auto offer = session::start_enrollment_offer(*core, listener, address);
    // Returning here leaves the shell's slots alone: an offer and listener kept from an earlier
    // start stay until a new start has succeeded.
    if (!offer) return std::unexpected(Rejection::qv(std::move(offer.error())));
    const std::string id = (*offer)->enroll_id_hex();
    // The shell's own hold on the offer, from which enrollment_offer_qr later reads the URL.
    state->enroll_offer.with([&](auto& slot) { slot = *offer; });
    keep_listener(*state, listener);
    return respond_string(id);
  });
}

Answer enrollment_offer_code_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Asks the core for the live offer instead of reading the shell's slot, so the code of an offer
  // that has ended is refused.
  auto offer = session::live_enroll_offer(**core);
  if (!offer) return std::unexpected(Rejection::qv(std::move(offer.error())));
  return respond_string((*offer)->code);
}

// The URL of the offer the shell holds, which may have ended in the core.
Answer enrollment_offer_qr_command(CommandContext& c) {
  // Copies the URL out while the slot is held, so nothing refers to the offer once the slot is
  // free to change.
  auto url = c.shell.state().enroll_offer.with(
      [](const auto& slot) { return slot ? std::optional<std::string>(slot->url) : std::nullopt; });
  if (!url) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no active enrollment offer"));
  return respond_string(*url);
}

// Owns everything an approval needs, so the offloaded work can run after the command context is
// gone.
struct Approval {
  Core core;
  std::string enroll_id;
  std::vector<std::string> words;
};

// The shell's checks of an approval, in order: an account, the id's form,
// the number of words.
std::expected<Approval, Rejection> read_approval(CommandContext& c) {
  // Both arguments are read first, so a missing or mistyped one is refused with the argument text
  // even when there is no core.
  auto id = arg_string(c, "enrollId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto words = arg_string_list(c, "expectedSas");
  if (!words) return std::unexpected(std::move(words.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!has_account(**core)) return std::unexpected(Rejection::of(ErrorKind::NoAccount, "no account"));
  // The id must be 32 hex digits, which is 16 bytes; whether it names a current offer is left to
  // the core call.
  if (!is_enroll_id_text(*id)) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "bad enroll_id"));
  // Only the count is checked here; the words themselves are passed on to the approve call.
  if (words->size() != 6) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "SAS must be 6 words"));
  return Approval{std::move(*core), std::move(*id), std::move(*words)};
}

// The core function is a template argument, so the LAN and the BLE approval share the same checks
// and differ in the last call alone. Both core functions must keep this exact signature.
template <Status (*Approve)(session::CoreSession&, std::string_view, std::vector<std::string>)>
std::expected<OffloadWork, Rejection> approve_command(CommandContext& c) {
  auto a = read_approval(c);
  if (!a) return std::unexpected(std::move(a.error()));
  // The lambda is mutable because the words are moved out of it when it runs, so the work is good
  // for one run.
  return OffloadWork([a = std::move(*a)]() mutable -> Answer {
    return respond_status(Approve(*a.core, a.enroll_id, std::move(a.words)));
  });
}

std::expected<OffloadWork, Rejection> stop_enrollment_offer_command(CommandContext& c) {
  return offload_on_core(c, [state = c.shell.state_handle()](session::CoreSession& s) -> Answer {
    // Ends the offer in the core before the shell lets go of its own references.
    session::stop_live_enroll_offer(s);
    // The pointers are swapped out of their slots into locals, so if these are the last
    // references, the offer and the listener are destroyed when the work returns and not while a
    // slot is held.
    std::shared_ptr<void> offer = state->enroll_offer.with([](auto& slot) { return std::exchange(slot, nullptr); });
    std::shared_ptr<void> listener = state->enroll_listener.with([](auto& slot) { return std::exchange(slot, nullptr); });
    return respond_unit();
  });
}

std::expected<OffloadWork, Rejection> start_enrollment_offer_ble_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (!has_account(**core)) return std::unexpected(Rejection::of(ErrorKind::NoAccount, "no account"));
  auto listener = std::make_shared<ShellEnrollListener>(c.shell.app());
  // Unlike the LAN offer, nothing but the listener is kept in the shell: the offer itself stays in
  // the core's enroll state.
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle(), listener]() -> Answer {
    auto url = session::start_enrollment_offer_ble(*core, listener);
    if (!url) return std::unexpected(Rejection::qv(std::move(url.error())));
    keep_listener(*state, listener);
    return respond_string(*url);
  });
}

Answer enrollment_offer_ble_qr_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Reads the core's slot, not the shell's enroll_offer, which holds only the LAN offer. The URL
  // is copied out for the same reason as there.
  auto url = (*core)->enroll_state().ble_offer.with(
      [](const auto& slot) { return slot ? std::optional<std::string>(slot->url) : std::nullopt; });
  if (!url) return std::unexpected(Rejection::qv(QvError(ErrorKind::InvalidArgument, "no active BLE enrollment offer")));
  return respond_string(*url);
}

Answer stop_enrollment_offer_ble_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Short enough to be a synchronous command; it answers null whether or not an offer was there.
  session::clear_ble_enroll_offer(**core);
  return respond_unit();
}

// --- the joining device --------------------------------------------------

// What every begin command checks and builds before its core call.
struct Join {
  Core core;
  std::shared_ptr<ShellEnrollListener> listener;
};

// Gives a refusal or a core without an account together with a fresh listener. It starts nothing
// itself, so a caller may still refuse the call afterwards.
std::expected<Join, Rejection> begin_join(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // The mirror of the offering side's check: a device that already belongs to an account cannot
  // join another.
  if (has_account(**core)) return std::unexpected(Rejection::of(ErrorKind::AccountExists, "already enrolled"));
  return Join{std::move(*core), std::make_shared<ShellEnrollListener>(c.shell.app())};
}

// The join's answer: its enroll id as text (null when there is none yet),
// the listener kept once the join has started.
Answer joined(CoreState& state, const Join& j, Result<std::string> id, bool answers_id) {
  // The core call is an argument of this function, so it has already run by now. A failed join
  // returns before the slot is touched and leaves the earlier listener in place.
  if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
  keep_listener(state, j.listener);
  // A caller that passes false gets null even though the core call succeeded; the join over BLE
  // without a URL does so.
  return answers_id ? respond_string(*id) : respond_unit();
}

std::expected<OffloadWork, Rejection> begin_enrollment_from_qr_command(CommandContext& c) {
  auto uri = arg_string(c, "qrUri");
  if (!uri) return std::unexpected(std::move(uri.error()));
  auto j = begin_join(c);
  if (!j) return std::unexpected(std::move(j.error()));
  // The join is moved into the work, which then owns its core and listener for as long as the core
  // call takes.
  return OffloadWork([j = std::move(*j), state = c.shell.state_handle(), uri = std::move(*uri)]() -> Answer {
    return joined(*state, j, session::begin_enrollment_from_qr(*j.core, j.listener, uri), true);
  });
}

std::expected<OffloadWork, Rejection> begin_enrollment_from_code_command(CommandContext& c) {
  // The code is read as a string, so a JSON number is refused here before its digits are looked
  // at.
  auto code = arg_string(c, "numericCode");
  if (!code) return std::unexpected(std::move(code.error()));
  auto id = arg_string(c, "enrollId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto j = begin_join(c);
  if (!j) return std::unexpected(std::move(j.error()));
  // The form of the code and id is checked after the account, so a device that is already enrolled
  // hears that first, however the code was typed.
  if (!is_six_digits(*code))
    return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "numeric_code must be 6 digits"));
  // An empty id passes and goes to the core as it is, but the key itself must be present, since
  // arg_string refuses a missing one. Any other text must be 32 hex digits.
  if (!id->empty() && !is_enroll_id_text(*id))
    return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "bad enroll_id"));
  return OffloadWork([j = std::move(*j), state = c.shell.state_handle(), code = std::move(*code),
                      id = std::move(*id)]() -> Answer {
    return joined(*state, j, session::begin_enrollment_from_code(*j.core, j.listener, code, id), true);
  });
}

std::expected<OffloadWork, Rejection> begin_enrollment_over_ble_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  auto j = begin_join(c);
  if (!j) return std::unexpected(std::move(j.error()));
  return OffloadWork([j = std::move(*j), state = c.shell.state_handle(), device = std::move(*device)]() -> Answer {
    // No URL is given, so there is no enroll id to answer with yet and the page gets null.
    return joined(*state, j, session::begin_enrollment_over_ble(*j.core, j.listener, device, std::nullopt), false);
  });
}

std::expected<OffloadWork, Rejection> begin_enrollment_over_ble_qr_command(CommandContext& c) {
  auto device = arg_string(c, "deviceId");
  if (!device) return std::unexpected(std::move(device.error()));
  auto uri = arg_string(c, "qrUri");
  if (!uri) return std::unexpected(std::move(uri.error()));
  auto j = begin_join(c);
  if (!j) return std::unexpected(std::move(j.error()));
  return OffloadWork([j = std::move(*j), state = c.shell.state_handle(), device = std::move(*device),
                      uri = std::move(*uri)]() -> Answer {
    // The view points into the string this lambda owns, so it stays valid for the whole call. With
    // a URL the id is known, and it is the answer.
    return joined(*state, j, session::begin_enrollment_over_ble(*j.core, j.listener, device, std::string_view(uri)), true);
  });
}

Answer cancel_enrollment_join_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Gives back no result to check, so the page gets null even when no join was running.
  session::cancel_enroll_join(**core);
  return respond_unit();
}

// The listener through which the core asks the user about an account invite;
// account changes an accepted invite causes reach the running session.
Answer register_enrollment_listener_command(CommandContext& c) {
  std::shared_ptr<AppHandle> app = c.shell.app();
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // This listener goes to the core and not into the shell's enroll_listener slot, so starting or
  // stopping an offer does not replace it. The watch wraps it and is given the core's shared
  // handle, while the registration takes a plain reference.
  session::register_enrollment_invite_listener(
      **core, session::new_account_change_watch(*core, std::make_shared<ShellEnrollListener>(std::move(app))));
  return respond_unit();
}

// The offer-seen listener is installed before the socket opens, and stays so
// when it cannot.
std::expected<OffloadWork, Rejection> start_enroll_discovery_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Done in the command itself, ahead of the offloaded start, so an offer heard as soon as the
  // socket is open already has somewhere to go.
  session::set_enroll_offer_seen_listener(**core, std::make_shared<ShellEnrollOfferSeenListener>(c.shell.app()));
  return OffloadWork([core = std::move(*core)]() { return respond_status(session::start_enroll_discovery(*core)); });
}

std::expected<OffloadWork, Rejection> stop_enroll_discovery_command(CommandContext& c) {
  // offload_on_core hands the work its core, so this lambda captures nothing.
  return offload_on_core(c, [](session::CoreSession& s) {
    session::stop_enroll_discovery(s);
    return respond_unit();
  });
}

}  // namespace enrollment_commands_detail

// A handler's return type decides how it is entered: those giving an Answer go in with sync and
// finish within the call, and those giving OffloadWork go in with async, because they start
// exchanges, open sockets or may otherwise take time.
void install_enrollment_commands(CommandTable& t) {
  using namespace enrollment_commands_detail;
  t.async(CommandId::start_enrollment_offer, start_enrollment_offer_command);
  t.sync(CommandId::enrollment_offer_code, enrollment_offer_code_command);
  t.sync(CommandId::enrollment_offer_qr, enrollment_offer_qr_command);
  // Same template as approve_joiner_ble below; only the core function differs, so a change to the
  // checks affects both commands.
  t.async(CommandId::approve_joiner, approve_command<session::approve_enrollment_joiner>);
  t.async(CommandId::stop_enrollment_offer, stop_enrollment_offer_command);
  t.async(CommandId::start_enrollment_offer_ble, start_enrollment_offer_ble_command);
  t.sync(CommandId::enrollment_offer_ble_qr, enrollment_offer_ble_qr_command);
  t.async(CommandId::approve_joiner_ble, approve_command<session::approve_enrollment_joiner_ble>);
  t.sync(CommandId::stop_enrollment_offer_ble, stop_enrollment_offer_ble_command);
  t.async(CommandId::begin_enrollment_from_qr, begin_enrollment_from_qr_command);
  t.async(CommandId::begin_enrollment_from_code, begin_enrollment_from_code_command);
  t.async(CommandId::begin_enrollment_over_ble, begin_enrollment_over_ble_command);
  t.async(CommandId::begin_enrollment_over_ble_qr, begin_enrollment_over_ble_qr_command);
  t.sync(CommandId::cancel_enrollment_join, cancel_enrollment_join_command);
  t.sync(CommandId::register_enrollment_listener, register_enrollment_listener_command);
  t.async(CommandId::start_enroll_discovery, start_enroll_discovery_command);
  t.async(CommandId::stop_enroll_discovery, stop_enroll_discovery_command);
  // The account invite commands join the same table through this call, so whoever installs the
  // enrollment commands gets them too.
  install_account_invite_commands(t);
}

}  // namespace qv::desktop
