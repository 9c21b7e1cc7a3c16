#include "core/session/offers/offer_outbox.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/request_contract.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/offers/offer_seal.h"
#include "core/session/core_session.h"
#include "core/services/groups/group_sends.h"
#include "core/session/log_targets.h"
#include "core/session/offers/offer_support_internal.h"
#include "core/session/offers/offer_ble.h"
#include "core/session/offers/offer_lan.h"
#include "core/session/offers/post_accept.h"
#include "core/session/server_api_access.h"
#include "core/session/store_file.h"
#include "core/session/transfer_history.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_api_error.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::session {
namespace offer_outbox_detail {

using namespace offer_support;


// The recipient account's Ed25519 key: this account's own, or a friend's
// pinned one.
Result<crypto::Ed25519PublicKey> recipient_key(CoreSession& core, std::string_view own, std::string_view to) {
  if (to == own) {
    auto material = identity::keystore_identity_material(core.keystore());
    if (!material) return std::unexpected(std::move(material.error()));
    return material->account_public;
  }
  auto contact = core.friends().contacts.with(
      [&](const friends::ContactStore& s) { return friends::synced_contact_of(s.fields, to); });
  if (!contact || contact->level != ContactLevel::Friend) {
    return fail(ErrorKind::InvalidArgument, fmt::format("cannot resolve account key for {}; pin as friend first", to));
  }
  return contact->pubkey;
}

// The signed create request; the reply, or the server's error as a QvError.
Result<wires::CreateOfferReply> post_offer_to_server(CoreSession& core, const std::string& to_account,
                                                     const crypto::Bytes& sealed, std::uint64_t total_size) {
  auto api = build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto who = server_request_identity(core);
  if (!who) return std::unexpected(std::move(who.error()));
  nlohmann::json body = nlohmann::json::object();
  body["routing"] = nlohmann::json::object();
  body["sealed_payload"] = crypto::base64_encode(sealed);
  body["to_account"] = to_account;
  body["total_size"] = total_size;
  auto signed_body = wires::sign_request_body(std::move(body),
                                              wires::BodySigner{who->account_id, who->device_id, who->signing_seed.key()},
                                              "POST", wires::transfer_offers_path(), (offer_now_ms(core) / 1000));
  auto reply = (*api)->api_create_transfer_offer(signed_body);
  if (!reply) return std::unexpected(wires::server_error_to_core_error(reply.error()));
  return std::move(*reply);
}

bool bad_offer_id(std::string_view id) { return id.empty() || id.size() > offers::kMaxOfferIdBytes; }

// One signed GET of the offer's status.
wires::ApiResult<wires::OfferStatusReply> ask_offer_status(CoreSession& core, const std::string& offer_id) {
  auto api = build_api_http_client(core);
  auto who = server_request_identity(core);
  if (!api || !who) {
    return std::unexpected(wires::ServerApiError::of(wires::ServerApiErrorKind::Transport, "no server client"));
  }
  const std::string path = wires::transfer_offer_status_path(offer_id);
  const std::int64_t ts = (offer_now_ms(core) / 1000);
  const std::string sig = sign_server_request(who->account_id, who->signing_seed.key(), "GET", path, ts);
  return (*api)->api_transfer_offer_status(offer_id, HeaderSignature{who->device_id, ts, sig});
}

// What one status reply does; true when the poll ends with it.
bool apply_polled_status(CoreSession& core, const std::string& offer_id, const wires::OfferStatusReply& reply,
                         std::string& last) {
  if (reply.status != last && apply_offer_status(core, offer_id, reply.status)) last = reply.status;
  if (reply.status == "accepted") {
    if (reply.responder_device) {
      const auto to = pending_send_to_account(core, offer_id);
      const auto own = core.identity().current_account_id();
      // The answering device must belong to the account the offer went to;
      // this build knows the accounts of its own devices only.
      const bool same = !to || !own || *to == own->text();
      if (same) {
        record_accept_device(core, offer_id, *reply.responder_device);
      } else {
        log::warn(kOfferLog, "ignoring responder_device: it belongs to another account", {{"offer_id", id_head(offer_id, 8)}});
      }
    }
    post_accept_on_accept(core, offer_id);
  }
  if (!is_terminal_offer_status(reply.status)) return false;
  if (reply.status == "declined") offer_declined(core, offer_id);
  if (reply.status == "expired") offer_expired_fallback(core, offer_id);
  return true;
}

boost::asio::awaitable<void> offer_status_poll(std::weak_ptr<CoreSession> weak, std::string offer_id, std::string last,
                                               offers::OfferTimings timings) {
  for (std::uint32_t tick = 0;; ++tick) {
    if (tick >= timings.poll_ticks) {
      if (auto core = weak.lock()) {
        apply_offer_status(*core, offer_id, "expired");
        offer_expired_fallback(*core, offer_id);
      }
      co_return;
    }
    co_await platform::wait_network_cost_settled();
    const WaitClock* clock = nullptr;
    if (auto core = weak.lock()) clock = &offer_wait_clock(*core);
    if (!clock) co_return;
    co_await clock->sleep_until(clock->mono_ms() + timings.poll_interval_ms);
    auto core = weak.lock();
    if (!core) co_return;
    auto reply = ask_offer_status(*core, offer_id);
    if (reply) {
      if (apply_polled_status(*core, offer_id, *reply, last)) co_return;
      continue;
    }
    if (reply.error().kind == wires::ServerApiErrorKind::OfferNotFound) {
      apply_offer_status(*core, offer_id, "expired");
      offer_expired_fallback(*core, offer_id);
      co_return;
    }
    log::debug(kOfferLog, "offer status poll tick failed",
               {{"offer_id", id_head(offer_id, 8)}, {"error", wires::server_api_error_text(reply.error())}});
  }
}

boost::asio::awaitable<void> cancel_offer_at_server(std::weak_ptr<CoreSession> weak, std::string offer_id) {
  co_await platform::wait_network_cost_settled();
  auto core = weak.lock();
  if (!core) co_return;
  auto api = build_api_http_client(*core);
  auto who = server_request_identity(*core);
  if (!api || !who) co_return;
  const std::string path = wires::transfer_offer_path(offer_id);
  const std::int64_t ts = (offer_now_ms(*core) / 1000);
  const std::string sig = sign_server_request(who->account_id, who->signing_seed.key(), "DELETE", path, ts);
  auto done = (*api)->api_cancel_transfer_offer(offer_id, HeaderSignature{who->device_id, ts, sig});
  if (!done) {
    log::debug(kOfferLog, "offer cancel DELETE did not land \xe2\x80\x94 the offer expires at the server instead",
               {{"offer_id", id_head(offer_id, 8)}, {"error", wires::server_api_error_text(done.error())}});
  }
}

boost::asio::awaitable<void> push_wake_at_server(std::weak_ptr<CoreSession> weak, std::string kind) {
  auto core = weak.lock();
  if (!core) co_return;
  auto api = build_api_http_client(*core);
  auto who = server_request_identity(*core);
  if (!api || !who) co_return;
  nlohmann::json body = nlohmann::json::object();
  body["kind"] = kind;
  auto signed_body =
      wires::sign_request_body(std::move(body), wires::BodySigner{who->account_id, who->device_id, who->signing_seed.key()},
                               "POST", wires::push_wake_path(), offer_now_ms(*core) / 1000);
  core.reset();
  if (auto done = (*api)->api_push_wake(signed_body); !done) {
    log::debug(kOfferLog, "push wake failed", {{"kind", kind}, {"error", wires::server_api_error_text(done.error())}});
  } else {
    log::debug(kOfferLog, "push wake sent", {{"kind", kind}});
  }
}

}  // namespace offer_outbox_detail

using namespace offer_outbox_detail;

bool is_terminal_offer_status(std::string_view s) {
  return s == "accepted" || s == "declined" || s == "expired" || s == "cancelled";
}

Result<std::string> create_transfer_offer_core(CoreSession& core, CreateOfferRequest request) {
  if (request.files.empty()) return fail(ErrorKind::InvalidArgument, "create_transfer_offer: no files");
  auto own = core.identity().current_account_id();
  if (!own) return fail(ErrorKind::NoAccount);
  auto key = recipient_key(core, own->text(), request.to_account);
  if (!key) return std::unexpected(std::move(key.error()));
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return std::unexpected(std::move(material.error()));

  offers::OfferPlaintext plain;
  plain.sender_device_id = identity::key_id_hex(material->device_public);
  plain.session_hint = request.session_hint ? *request.session_hint : offers::new_session_hint();
  plain.target_device = request.target_device;
  plain.group = request.group;
  std::uint64_t total = 0;
  for (const auto& f : request.files) {
    plain.files.push_back(offers::OfferFile{f.meta.file_name, f.meta.size});
    total += f.meta.size;
  }
  auto encoded = offers::encode_offer_plaintext(plain);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  auto sealed = offers::seal_offer_payload(*key, *encoded);
  if (!sealed) return std::unexpected(std::move(sealed.error()));

  std::string offer_id;
  std::string status;
  bool server_lane = false;
  if (auto reply = post_offer_to_server(core, request.to_account, *sealed, total)) {
    offer_id = std::move(reply->offer_id);
    status = std::move(reply->status);
    server_lane = true;
  } else {
    if (!request.allow_serverless) return std::unexpected(std::move(reply.error()));
    log::debug(kOfferLog, "offer server lane unavailable \xe2\x80\x94 serverless (LAN control lane only)",
               {{"error", format_qv_error(reply.error())}});
    offer_id = offers::new_offer_id();
    status = "pending";
  }
  if (request.on_offer_id) request.on_offer_id(offer_id);

  offers::PendingSend pending;
  pending.to_account = request.to_account;
  pending.session_hint = plain.session_hint;
  pending.target_device = request.target_device;
  pending.files = std::move(request.files);
  core.offers().pending.with([&](offers::PendingSends& table) {
    pending.seq = offers::next_pending_seq(table);
    offers::insert_pending_send(table, offer_id, std::move(pending));
  });
  save_pending_sends(core);

  if (!core.identity().current_account_id()) return fail(ErrorKind::NoAccount);
  // Beside the server lane, the LAN lane to the account's own devices and
  // the BLE lane to the recipient's devices this one has links to.
  start_offer_lan_push(core, request.to_account, offer_id, *sealed, total);
  start_offer_ble_push(core, request.to_account, offer_id, *sealed, total);

  const bool applied = apply_offer_status(core, offer_id, status);
  if (server_lane && !is_terminal_offer_status(status)) {
    spawn_offer_status_poll(core, offer_id, applied ? status : std::string());
  }
  return offer_id;
}

bool apply_offer_status(CoreSession& core, std::string_view offer_id, std::string_view status) {
  const std::string short_id = id_head(offer_id, 8);
  const std::string short_status = id_head(status, 32);
  if (status != "cancelled") {
    const auto ended = offer_has_ended(core, offer_id);
    if (ended == offers::OfferEnd::CancelledHere) {
      log::debug(kOfferLog, fmt::format("dropping {}: this offer was cancelled here", short_status), {{"offer_id", short_id}});
      return false;
    }
    if (status != "accepted" && accept_device_of_offer(core, offer_id)) {
      log::debug(kOfferLog, fmt::format("dropping {}: this offer was already accepted here", short_status),
                 {{"offer_id", short_id}});
      return false;
    }
    if (status == "receiver_unreachable") {
      const std::int64_t now = static_cast<std::int64_t>(core.clock().mono_ms());
      const bool held = core.offers().pending.with([&](const offers::PendingSends& t) {
        const auto* p = offers::find_pending_send(t, offer_id);
        return p && p->lane_hold_ms > now;
      });
      if (held) {
        log::debug(kOfferLog, "holding receiver_unreachable: a local control lane is still trying for this offer",
                   {{"offer_id", short_id}});
        return false;
      }
    }
  }
  log::debug(kOfferLog, fmt::format("offer status {}", short_status), {{"offer_id", short_id}});
  if (auto l = offer_listener(core)) l->on_offer_status(offer_id, status);
  // A group send's member follows its offer.
  if (status == "pending" || status == "receiver_unreachable") {
    groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Offered);
  } else if (status == "declined") {
    groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Declined);
  } else if (status == "expired") {
    groups::note_group_send_event(core, offer_id, sm::GroupMemberState::NoAnswer);
  } else if (status == "cancelled") {
    groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Cancelled);
  }
  return true;
}

void spawn_offer_status_poll(CoreSession& core, std::string offer_id, std::string last) {
  if (!build_api_http_client(core) || !server_request_identity(core)) return;
  const auto timings = offer_book(core).timings.with([](const offers::OfferTimings& t) { return t; });
  auto handle = core.runtime()->spawn(offer_status_poll(core.weak_from_this(), offer_id, std::move(last), timings));
  offer_book(core).poll_tasks.with([&](CappedOrderedMap<JoinHandle>& polls) {
    std::vector<std::string> done;
    polls.for_each([&](std::string_view id, const JoinHandle& h) {
      if (h.is_finished()) done.emplace_back(id);
    });
    for (const auto& id : done) polls.erase(id);
    // At the cap the oldest registration goes; its task runs on untracked.
    polls.insert(std::move(offer_id), std::move(handle));
  });
}

void abort_status_poll(CoreSession& core, std::string_view offer_id) {
  auto handle = offer_book(core).poll_tasks.with([&](CappedOrderedMap<JoinHandle>& polls) { return polls.take(offer_id); });
  if (handle) handle->abort();
}

Status cancel_transfer_offer_core(CoreSession& core, std::string_view offer_id) {
  if (bad_offer_id(offer_id)) {
    // Quoted and escaped: the id is the caller's text, of any length and bytes.
    std::string quoted;
    append_json_string(quoted, offer_id);
    return fail(ErrorKind::InvalidArgument, "cancel: bad offer id " + quoted);
  }
  end_offer(core, offer_id, offers::OfferEnd::CancelledHere);
  withdraw_offer_at_server(core, offer_id);
  apply_offer_status(core, offer_id, "cancelled");
  return {};
}

void withdraw_offer_at_server(CoreSession& core, std::string_view offer_id) {
  abort_status_poll(core, offer_id);
  if (build_api_http_client(core) && server_request_identity(core)) {
    (void)core.runtime()->spawn(cancel_offer_at_server(core.weak_from_this(), std::string(offer_id)));
  }
}

void push_wake(CoreSession& core, std::string_view kind) {
  if (!build_api_http_client(core) || !server_request_identity(core)) {
    log::debug(kOfferLog, "push wake skipped \xe2\x80\x94 no account or no signal server configured", {{"kind", std::string(kind)}});
    return;
  }
  (void)core.runtime()->spawn(push_wake_at_server(core.weak_from_this(), std::string(kind)));
}

void offer_declined(CoreSession& core, std::string_view offer_id) {
  if (accept_device_of_offer(core, offer_id) || bad_offer_id(offer_id)) return;
  auto pending = core.offers().pending.with([&](const offers::PendingSends& t) -> std::optional<offers::PendingSend> {
    const auto* p = offers::find_pending_send(t, offer_id);
    return p ? std::optional<offers::PendingSend>(*p) : std::nullopt;
  });
  // Ended before the row shows: a mailbox send or a retry asked for as soon
  // as the page sees the declined row must find the offer declined.
  end_offer(core, offer_id, offers::OfferEnd::Declined);
  if (pending) record_offer_history(core, offer_id, *pending, StatusSide::Peer,
                                    QvError{ErrorKind::Transport, "the transfer was declined: Peer"});
}

void offer_expired_fallback(CoreSession& core, std::string_view offer_id) {
  if (accept_device_of_offer(core, offer_id)) return;
  auto target = core.offers().pending.with([&](const offers::PendingSends& t) -> std::optional<offers::PendingSend> {
    const auto* p = offers::find_pending_send(t, offer_id);
    if (!p || !p->target_device) return std::nullopt;
    return *p;
  });
  if (!target) return;
  log::info(kOfferLog, "device-targeted offer expired unaccepted \xe2\x86\x92 offering the mailbox fallback",
            {{"offer_id", id_head(offer_id, 8)}});
  if (auto l = offer_listener(core)) l->on_transfer_fallback_available(offer_id, target->session_hint, target->to_account);
}

void end_offer(CoreSession& core, std::string_view offer_id, offers::OfferEnd reason) {
  offer_book(core).ended.with([&](CappedOrderedMap<offers::OfferEnd>& m) { m.insert(std::string(offer_id), reason); });
  const bool had = core.offers().pending.with([&](offers::PendingSends& t) {
    return std::erase_if(t.entries, [&](const auto& e) { return e.first == offer_id; }) > 0;
  });
  if (had) save_pending_sends(core);
  forget_offer_runs(core, offer_id);
}

std::optional<offers::OfferEnd> offer_has_ended(CoreSession& core, std::string_view offer_id) {
  return offer_book(core).ended.with([&](const CappedOrderedMap<offers::OfferEnd>& m) -> std::optional<offers::OfferEnd> {
    const auto* r = m.find(offer_id);
    return r ? std::optional<offers::OfferEnd>(*r) : std::nullopt;
  });
}

void record_accept_device(CoreSession& core, std::string_view offer_id, std::string_view device_id) {
  if (device_id.empty() || device_id.size() > 128) return;
  offer_book(core).accept_devices.with(
      [&](CappedOrderedMap<std::string>& m) { m.insert(std::string(offer_id), std::string(device_id)); });
}

std::optional<std::string> accept_device_of_offer(CoreSession& core, std::string_view offer_id) {
  return offer_book(core).accept_devices.with([&](const CappedOrderedMap<std::string>& m) -> std::optional<std::string> {
    const auto* d = m.find(offer_id);
    return d ? std::optional<std::string>(*d) : std::nullopt;
  });
}

std::optional<std::string> pending_send_to_account(CoreSession& core, std::string_view offer_id) {
  return core.offers().pending.with([&](const offers::PendingSends& t) -> std::optional<std::string> {
    const auto* p = offers::find_pending_send(t, offer_id);
    return p ? std::optional<std::string>(p->to_account) : std::nullopt;
  });
}

void save_pending_sends(CoreSession& core) {
  offer_book(core).pending_write.with([&](std::monostate&) {
    const std::string text = core.offers().pending.with([](const offers::PendingSends& t) { return offers::encode_pending_sends(t); });
    if (auto written = write_store_file(core.data_dir(), offers::kPendingSendsFile, text, "write pending sends"); !written) {
      log::debug(kOfferLog, "persist pending sends failed (best-effort)", {{"error", written.error().text}});
    }
  });
}

}  // namespace qv::session
