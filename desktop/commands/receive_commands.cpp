// The receive commands: start and stop the receiver (its events reach the
// front end through the shell's listener), acknowledge an incoming session,
// answer a consent card (accept or reject), and the committed offset of one
// file of a send or a receive.
#include <memory>

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/retry_send.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/committed_offsets.h"
#include "core/session/core_session.h"
#include "core/transfer/session_error.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/incoming_events.h"
#include "desktop/state/core_calls.h"
#include "desktop/state/send_sessions.h"

namespace qv::desktop {
namespace {

// The held receiver: none, a guest's (nearby-only) or an account's.
enum class Held { None, Guest, Account };
// Reads the slot under its lock and returns a plain value, so the result can be out of date as
// soon as it is returned. A slot whose receiver is null counts as None.
Held held_receiver(CoreState& state) {
  return state.receiver.with([](const auto& slot) {
    if (!slot || !slot->receiver) return Held::None;
    return slot->with_account ? Held::Account : Held::Guest;
  });
}

// Brings the device to the right receiver: an account's if it has an account, otherwise a guest's.
// Calling it again with the right one already held answers null and changes nothing. If a guest's
// receiver is held and an account has since appeared, the account's takes its place.
std::expected<OffloadWork, Rejection> start_receiver_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // An account's receiver is never replaced by this command, so the answer is known without
  // looking further.
  if (held_receiver(c.shell.state()) == Held::Account) return OffloadWork([] { return respond_unit(); });
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle(), app = c.shell.app()]() -> Answer {
    // Read when the work runs, not when the command came in, so an account created in between is
    // counted.
    const bool with_account = core::has_account(*core);
    if (!with_account && held_receiver(*state) == Held::Guest) return respond_unit();
    // A guest's receiver the account's is to replace: taken out of the slot,
    // so no second start races this one for it.
    std::shared_ptr<ShellReceiver> guest;
    if (with_account) {
      state->receiver.with([&](auto& slot) {
        // The exchange happens under the slot's lock, so of two concurrent starts only one gets
        // the guest; the other sees an empty slot. From here until the end the guest is held only
        // by this work.
        if (slot && slot->receiver && !slot->with_account) guest = std::exchange(slot, nullptr);
      });
    }
    auto services = sessions::session_services(*core);
    // Covers a nearby receiver that runs although no guest's was taken from the slot, such as one
    // another start is bringing up: a second is not started. With a guest in hand the check is
    // skipped, because its running receiver is the one to be replaced.
    if (!guest && services->nearby_receiver().running()) return respond_unit();
    auto listener = std::make_shared<ShellReceiveListener>(app, state->recv_sessions);
    Result<std::unique_ptr<sessions::CoreReceiver>> started;
    // A paired peer's consent card is shown through this listener on a
    // device with no account as well.
    sessions::register_incoming_nearby_listener(*core, listener);
    if (guest) {
      // The old receiver is handed over for replacement, not stopped first, so a failure can leave
      // it running.
      started = sessions::replace_with_account_receiver(*core, guest->receiver, listener);
    } else if (with_account) {
      started = sessions::start_receiver(*core, listener);
    } else {
      // The one listener fills both roles this call asks for.
      started = sessions::start_nearby_only_receiver(*core, listener, listener);
    }
    // On failure nothing new is stored; at most the guest goes back into the slot.
    if (!started) {
      // The account's keys or roster could not be read: the guest's receiver
      // still runs and stays held.
      if (guest && guest->receiver) {
        // Put back only if the slot is still empty, since another start may have stored its
        // receiver meanwhile, and that one must not be overwritten.
        state->receiver.with([&](auto& slot) {
          if (!slot) slot = std::move(guest);
        });
      }
      return std::unexpected(Rejection::qv(std::move(started.error())));
    }
    // Either variant is kept, so stop_receiver stops whichever runs.
    std::shared_ptr<ShellReceiver> replaced;
    // The old holder is moved out under the lock and stopped after it is released, so other users
    // of the slot do not wait for the stop.
    state->receiver.with([&](auto& slot) {
      replaced = std::move(slot);
      slot = std::make_shared<ShellReceiver>(ShellReceiver{std::move(*started), with_account});
    });
    // Only a receiver stored by another start during this one is met here; the guest was taken out
    // earlier. Without this stop it would go on running with nothing holding it for stop_receiver.
    if (replaced && replaced->receiver) replaced->receiver->stop();
    return respond_unit();
  });
}

// Empties the slot at once and leaves the stopping, which may take time, to the offload thread.
std::expected<OffloadWork, Rejection> stop_receiver_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // Taken before the work is queued, so a second stop finds nothing and a start that follows does
  // not mistake the ending receiver for a held one.
  auto held = c.shell.state().receiver.with([](auto& slot) { return std::exchange(slot, nullptr); });
  return OffloadWork([held = std::move(held)]() -> Answer {
    // An empty slot is no error: stopping when nothing runs answers null.
    if (held && held->receiver) held->receiver->stop();
    return respond_unit();
  });
}

// Checks that the id is given and that a core exists, then answers null. The consent decision
// itself goes through the two commands made from consent_answer_command.
std::expected<OffloadWork, Rejection> accept_incoming_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([] { return respond_unit(); });
}

// One body for both answers, chosen at compile time: `true` gives the accepting command, `false`
// the rejecting one. The argument and core checks are therefore the same for both.
template <bool Accept>
std::expected<OffloadWork, Rejection> consent_answer_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*id)]() -> Answer {
    auto& consents = sessions::session_services(*core)->consents();
    if constexpr (Accept) {
      // Accepting also needs a place to put the files. The callback reports only whether a receive
      // folder was found, so its error can become the answer; the folder itself is not passed on.
      return respond_status(sessions::accept_nearby_incoming_body(consents, id, [&core]() -> Status {
        auto folder = sessions::receive_dir_for_offer(*core);
        if (!folder) return std::unexpected(std::move(folder.error()));
        return {};
      }));
    } else {
      return respond_status(sessions::reject_nearby_incoming(consents, id));
    }
  });
}

// Both sides of a transfer answer through this function, so the front end reads the same four
// members whether it asks about a send or a receive.
std::string committed_offsets_json(std::uint64_t offset, std::uint64_t sealed, std::uint64_t block,
                                   std::uint32_t block_size) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.u64_member("committed_offset", offset);
  (void)w.u64_member("committed_sealed_offset", sealed);
  (void)w.u64_member("committed_block_index", block);
  (void)w.u64_member("block_size", block_size);
  (void)w.close_object();
  return out;
}

// Asked of the receiving peer on an offload thread, with "send lock" long
// released: the peer has the session's committed-offset bound to answer.
Answer send_side_offset(session::CoreSession& core, std::shared_ptr<SendEntry> entry, std::string file_id) {
  const auto& s = entry->handle.session();
  // The peer's reply carries offsets but no block size, so that comes from the sender's own state.
  // It is copied out under the state's lock, which is released before the wait for the peer.
  const std::uint32_t block_size = s->state.with([](const sessions::SenderSessionState& st) {
    return st.current_block_size;
  });
  // The coroutine takes its session and file id as parameters, which are kept in its frame;
  // captures would live in the lambda object instead. block_on holds this offload thread until the
  // reply or an error arrives.
  auto reply = core.runtime()->block_on([](std::shared_ptr<sessions::SenderSession> s,
                                           std::string file) -> boost::asio::awaitable<Result<sessions::CommittedReply>> {
    auto r = co_await sessions::await_committed_offset(*s, std::move(file));
    // The session layer has its own error type, converted here so that block_on yields an ordinary
    // Result.
    if (!r) co_return std::unexpected(session_error_into_core(std::move(r.error())));
    co_return *r;
  }(s, std::move(file_id)));
  if (!reply) return std::unexpected(Rejection::qv(std::move(reply.error())));
  return committed_offsets_json(reply->committed_offset, reply->committed_sealed_offset, reply->committed_block_index,
                                block_size);
}

// Answers from this device's own records and asks no peer. Each id must decode to exactly 16
// bytes, which is 32 hex digits.
Answer receive_side_offset(session::CoreSession& core, const std::string& session_id, const std::string& file_id) {
  auto sid = crypto::hex_decode_array<16>(session_id);
  if (!sid) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "session_id must be 16-byte hex"));
  auto fid = crypto::hex_decode_array<16>(file_id);
  if (!fid) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "file_id must be 16-byte hex"));
  // Sessions are looked up by lower-case hex, so the decoded bytes are written out again: "AB" in
  // the given text becomes "ab" in the key.
  const std::string canonical = crypto::hex_lower(*sid);
  // Goes through a snapshot of the receivers, and the first one that knows the session gives the
  // answer.
  for (const auto& receiver : sessions::snapshot_receivers(core)) {
    if (!receiver->registries) continue;
    auto record = receiver->registries->find_session(canonical);
    if (!record) continue;
    std::optional<transfer::CommittedOffsets> at;
    // A record with its own source of offsets is asked first; the receiver's shared data is used
    // only if the record has none.
    if (record->committed_offsets) {
      at = record->committed_offsets(*fid);
    } else if (receiver->admission && receiver->admission->data) {
      at = receiver->admission->data->committed_offsets(*sid, *fid);
    }
    // A known session with no offsets for this file answers with the default values and is not an
    // error; only an unknown session is rejected.
    const auto o = at.value_or(transfer::CommittedOffsets{});
    return committed_offsets_json(o.committed_offset, o.committed_sealed_offset, o.committed_block_index, o.block_size);
  }
  return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "no receiver session for session_id " + session_id));
}

// Decides which side the session is on. Sends are looked up first, then the received sessions
// already reported to the front end, and an id in neither is rejected before any work is queued.
std::expected<OffloadWork, Rejection> get_committed_offset_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto file_id = arg_string(c, "fileId");
  if (!file_id) return std::unexpected(std::move(file_id.error()));
  CoreState& state = c.shell.state();
  if (auto entry = session_by_id(state, *id)) {
    // The file id is checked here so that a malformed one is refused without asking the peer. The
    // decoded bytes are dropped; the text is what gets sent on.
    if (!crypto::hex_decode_array<16>(*file_id)) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "file_id must be 16-byte hex"));
    auto core = current_core(c.shell);
    if (!core) return std::unexpected(std::move(core.error()));
    // `mutable` lets the closure move its entry and file id out when it runs, so it can be run
    // only once.
    return OffloadWork([core = std::move(*core), entry = std::move(*entry), file_id = std::move(*file_id)]() mutable {
      return send_side_offset(*core, std::move(entry), std::move(file_id));
    });
  }
  // Compares the id exactly as given, before any decoding, so it must be written as it was
  // reported.
  const bool reported = state.recv_sessions->with([&](const auto& ids) { return ids.contains(*id); });
  if (!reported) return std::unexpected(Rejection::of(ErrorKind::InvalidArgument, "unknown session_id: " + *id));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*id), file_id = std::move(*file_id)] {
    return receive_side_offset(*core, id, file_id);
  });
}

}  // namespace

// The accepting and rejecting commands are the two forms of one template; swapping `true` and
// `false` here would reverse the user's answer.
void install_receive_commands(CommandTable& t) {
  t.async(CommandId::start_receiver, start_receiver_command);
  t.async(CommandId::stop_receiver, stop_receiver_command);
  t.async(CommandId::accept_incoming, accept_incoming_command);
  t.async(CommandId::accept_nearby_incoming, consent_answer_command<true>);
  t.async(CommandId::reject_incoming, consent_answer_command<false>);
  t.async(CommandId::get_committed_offset, get_committed_offset_command);
}

}  // namespace qv::desktop
