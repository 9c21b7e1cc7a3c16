// The commands that steer transfers already running: pause, resume and
// cancel a send (cancel also a receive), the user's answer to a path
// negotiation (choose, retry, decline), and retry_send of a failed send's
// record: an accepted offer's runs the offer again, any other the parked send.
// They own no transfer logic: each finds what it acts on and hands the work
// to the core on an offload thread.
#include <memory>

#include "core/domain/json_object_writer.h"
#include "core/services/sessions/control/transfer_control.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/retry_send.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/guidance/commands/guidance_commands.h"
#include "core/session/core_session.h"
#include "core/session/offers/post_accept.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/file_meta_args.h"
#include "desktop/state/send_sessions.h"

namespace qv::desktop {
namespace {

using Core = std::shared_ptr<session::CoreSession>;

// Reads "sessionId", takes the core and the registered send.
struct SendTarget {
  Core core;
  std::shared_ptr<SendEntry> entry;
};
std::expected<SendTarget, Rejection> send_target(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto entry = session_by_id(c.shell.state(), *id);
  if (!entry) return std::unexpected(Rejection::error(entry.error()));
  return SendTarget{std::move(*core), std::move(*entry)};
}

std::expected<OffloadWork, Rejection> pause_transfer_command(CommandContext& c) {
  auto t = send_target(c);
  if (!t) return std::unexpected(std::move(t.error()));
  return OffloadWork([t = std::move(*t)]() -> Answer {
    return respond_status(sessions::pause_transfer_body(*t.entry->handle.session()));
  });
}

std::expected<OffloadWork, Rejection> resume_transfer_command(CommandContext& c) {
  auto t = send_target(c);
  if (!t) return std::unexpected(std::move(t.error()));
  return OffloadWork([t = std::move(*t)]() -> Answer {
    sessions::resume_transfer_body(*t.entry->handle.session());
    return respond_unit();
  });
}

// A receive of that exact id on any live receiver gets its cancel flag.
void cancel_receive(session::CoreSession& core, const std::string& id) {
  for (const auto& receiver : sessions::snapshot_receivers(core)) {
    if (!receiver->registries) continue;
    if (auto record = receiver->registries->find_session(id)) {
      record->cancel_requested.store(true, std::memory_order_release);
      return;
    }
  }
}

std::expected<OffloadWork, Rejection> cancel_transfer_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto entry = session_by_id(c.shell.state(), *id);
  if (!entry) {
    // Only a receive the front end was told of, by its exact id.
    const bool reported = c.shell.state().recv_sessions->with([&](const auto& ids) { return ids.contains(*id); });
    if (reported) cancel_receive(**core, *id);
    return OffloadWork([] { return respond_unit(); });
  }
  return OffloadWork([core = std::move(*core), entry = std::move(*entry), state = c.shell.state_handle(),
                      id = std::move(*id)]() mutable -> Answer {
    auto cancelled = sessions::cancel_send_session(*core->runtime(), *entry->handle.session(), false);
    entry.reset();
    remove_send_session(*state, id);
    return respond_status(cancelled);
  });
}

std::expected<OffloadWork, Rejection> choose_transfer_path_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto path = arg_string(c, "path");
  if (!path) return std::unexpected(std::move(path.error()));
  auto consent = arg_bool(c, "consentInternet");
  if (!consent) return std::unexpected(std::move(consent.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto lane = sessions::guidance::command_path_lane(*path);
  if (!lane) {
    return std::unexpected(
        Rejection::error(error_with_kind(ErrorKind::InvalidArgument, "choose_transfer_path: unknown path " + *path)));
  }
  return OffloadWork([core = std::move(*core), id = std::move(*id), lane = *lane, consent = *consent]() -> Answer {
    auto services = sessions::session_services(*core);
    return respond_status(sessions::guidance::choose_transfer_path_body(services->guidance(), id, lane, consent));
  });
}

template <bool Decline>
std::expected<OffloadWork, Rejection> guidance_answer_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), id = std::move(*id)]() -> Answer {
    auto& registry = sessions::session_services(*core)->guidance();
    if constexpr (Decline) {
      return respond_status(sessions::guidance::decline_transfer_body(registry, id));
    } else {
      return respond_status(sessions::guidance::retry_transfer_body(registry, id));
    }
  });
}

// {sessionId, files}, and "offerId" when the retry runs an offer again (its
// session is not open yet).
std::string retry_result_json(const std::string& session_id, const std::vector<sessions::SendFile>& files,
                              const std::string& offer_id = {}) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("sessionId", session_id);
  if (!offer_id.empty()) (void)w.string_member("offerId", offer_id);
  (void)w.open_array_member("files");
  for (const auto& f : files) (void)w.raw_element(serialize_file_manifest_entry(file_meta_to_input(f.meta)));
  (void)w.close_array();
  (void)w.close_object();
  return out;
}

std::expected<OffloadWork, Rejection> retry_send_command(CommandContext& c) {
  auto id = arg_string(c, "sessionId");
  if (!id) return std::unexpected(std::move(id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle(), id = std::move(*id),
                      start = c.shell.options().start_thread]() -> Answer {
    // An accepted offer is sent by its own ladder, to the device that accepted
    // it, not by the nearby ladder a parked session would take.
    auto offer = session::retry_offer_of_record(*core, id);
    if (!offer) return std::unexpected(Rejection::qv(std::move(offer.error())));
    if (*offer) {
      auto files = core->offers().pending.with([&](const offers::PendingSends& p) {
        const auto* pending = offers::find_pending_send(p, **offer);
        return pending ? pending->files : std::vector<sessions::SendFile>{};
      });
      return retry_result_json("", files, **offer);
    }
    auto retried = sessions::retry_send_parked(*core, id);
    if (!retried) return std::unexpected(Rejection::qv(std::move(retried.error())));
    auto entry = std::make_shared<SendEntry>(std::move(retried->handle), retried->listener, std::vector<SessionFile>{});
    const std::string new_id = entry->session_id();
    const std::string answer = retry_result_json(new_id, retried->files);
    insert_send_session(*state, entry);
    auto started = start("qv-retry-send", [core, entry, state, new_id, files = std::move(retried->files)]() mutable {
      sessions::CoreTransferRequest request;
      request.manifest = std::move(files);
      request.keep_for_retry = true;
      // Progress and failure reach the front end through the send's listener.
      (void)sessions::start_core_transfer(*core, entry->handle, std::move(request));
      entry.reset();
      remove_send_session(*state, new_id);
    });
    if (!started) {
      remove_send_session(*state, new_id);
      return std::unexpected(
          Rejection::error(error_with_kind(ErrorKind::Internal, "retry send thread: " + started.error().text)));
    }
    return answer;
  });
}

}  // namespace

void install_transfer_control_commands(CommandTable& t) {
  t.async(CommandId::pause_transfer, pause_transfer_command);
  t.async(CommandId::resume_transfer, resume_transfer_command);
  t.async(CommandId::cancel_transfer, cancel_transfer_command);
  t.async(CommandId::choose_transfer_path, choose_transfer_path_command);
  t.async(CommandId::retry_transfer, guidance_answer_command<false>);
  t.async(CommandId::decline_transfer, guidance_answer_command<true>);
  t.async(CommandId::retry_send, retry_send_command);
}

}  // namespace qv::desktop
