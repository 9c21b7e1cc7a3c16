// The presence, offer, push and share operations of HttpServerApi and the
// lenient readers of their replies.
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/wires/server_api/api_exchange_internal.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/lenient_reader.h"
#include "core/wires/server_api/presence/presence_records.h"

namespace qv::wires {
namespace presence_endpoints_detail {

// Accepts exactly 64 lowercase hex digits. Uppercase is refused, so one id can't turn up under two
// spellings as two map keys.
bool is_device_id(std::string_view name) {
  if (name.size() != 64) return false;
  for (const char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads two shapes of entry. If there is a "devices" array it alone decides the list, and
// "online_devices" is then not looked at, even when both are present.
FriendPresenceNote friend_presence(const nlohmann::json& e) {
  FriendPresenceNote n;
  n.account = lenient_text(e, "account");
  n.online = lenient_true(e, "online");
  if (const auto* devices = lenient_array(e, "devices")) {
    std::vector<std::string> online;
    for (const auto& d : *devices) {
      auto id = lenient_opt_text(d, "device_id");
      // Keeps only devices that have an id and are marked online: of d1 online and d2 not, only d1
      // is listed. If none qualify, the list is still set but empty, which differs from an entry
      // that gave no list.
      if (id && lenient_true(d, "online")) online.push_back(std::move(*id));
    }
    n.online_devices = std::move(online);
  } else {
    n.online_devices = lenient_opt_strings(e, "online_devices");
  }
  return n;
}

// Drops bad entries one by one instead of failing the reply, and returns an empty map when the
// member is absent or isn't an object.
std::map<std::string, crypto::Bytes> lan_candidates(const nlohmann::json& reply) {
  std::map<std::string, crypto::Bytes> out;
  const auto* m = lenient_member(reply, "lan_candidates");
  if (!m || !m->is_object()) return out;
  std::size_t counted = 0;
  // nlohmann keeps object members in byte order of their names.
  for (const auto& [name, value] : m->items()) {
    if (!is_device_id(name)) continue;
    // Counts names of the right form before looking at their values, so an entry with a bad value
    // uses up a place too. That bounds the decoding work: past kMaxLanCandidates such names, the
    // rest is ignored. Names that aren't device ids cost nothing.
    if (++counted > kMaxLanCandidates) break;
    if (!value.is_string()) continue;
    auto bytes = crypto::base64_decode(value.get_ref<const std::string&>());
    if (bytes && !bytes->empty() && bytes->size() <= kMaxLanCandidateBytes) out.emplace(name, std::move(*bytes));
  }
  return out;
}

}  // namespace presence_endpoints_detail

// Reads each section independently, so one that is absent or malformed leaves its own field at the
// default and doesn't affect the others.
PresencePingReply read_presence_ping_reply(const nlohmann::json& reply) {
  using namespace presence_endpoints_detail;
  PresencePingReply r;
  if (const auto* offers = lenient_array(reply, "pending_offers")) {
    for (const auto& e : *offers) {
      PendingOfferNote n;
      n.offer_id = lenient_text(e, "offer_id");
      n.from_account = lenient_text(e, "from_account");
      // A payload that can't be decoded becomes empty bytes and the offer is still listed, so
      // users of pending_offers must expect an empty payload.
      n.sealed_payload = lenient_base64(e, "sealed_payload").value_or(crypto::Bytes{});
      if (const auto* routing = lenient_member(e, "routing")) n.routing = *routing;
      n.total_size = lenient_i64(e, "total_size");
      r.pending_offers.push_back(std::move(n));
    }
  }
  if (const auto* presence = lenient_array(reply, "friend_presence")) {
    for (const auto& e : *presence) r.friend_presence.push_back(friend_presence(e));
  }
  if (const auto* notes = lenient_array(reply, "mailbox_notify")) {
    for (const auto& e : *notes) {
      r.mailbox_notify.push_back({lenient_text(e, "item_id"), lenient_text(e, "from_account"), lenient_i64(e, "size_bytes")});
    }
  }
  r.friend_requests = lenient_strings(reply, "friend_requests");
  if (const auto* receipts = lenient_array(reply, "sent_receipts")) {
    for (const auto& e : *receipts) r.sent_receipts.push_back({lenient_text(e, "item_id"), lenient_text(e, "state")});
  }
  // Optional, so that a reply without a version stays distinct from one that says 0; the same goes
  // for online_devices below, while friend_requests makes no such difference.
  r.roster_version = lenient_opt_i64(reply, "roster_version");
  r.online_devices = lenient_opt_strings(reply, "online_devices");
  r.lan_candidates = lan_candidates(reply);
  return r;
}

CreateOfferReply read_create_offer_reply(const nlohmann::json& reply) {
  return {lenient_text(reply, "offer_id"), lenient_text(reply, "status")};
}

// The responder may come under either of two names; "responded_by" is read only when
// "responder_device" gives no text. An empty name leaves the field unset, so a set
// responder_device is never empty.
OfferStatusReply read_offer_status_reply(const nlohmann::json& reply) {
  OfferStatusReply r;
  r.status = lenient_text(reply, "status");
  auto responder = lenient_opt_text(reply, "responder_device");
  if (!responder) responder = lenient_opt_text(reply, "responded_by");
  if (responder && !responder->empty()) r.responder_device = std::move(responder);
  return r;
}

CreateShareReply read_create_share_reply(const nlohmann::json& reply) {
  return {lenient_text(reply, "share_id"), lenient_i64(reply, "expires_at")};
}

// Errors come only from the exchange. The reader has no error path, so an odd but parsed reply
// gives a result full of defaults and not a failure.
ApiResult<PresencePingReply> HttpServerApi::presence_ping(const nlohmann::json& body) const {
  auto reply = post_for_json(presence_ping_path(), body);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_presence_ping_reply(*reply);
}

ApiResult<CreateOfferReply> HttpServerApi::api_create_transfer_offer(const nlohmann::json& body) const {
  auto reply = post_for_json(transfer_offers_path(), body);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_create_offer_reply(*reply);
}

ApiResult<OfferStatusReply> HttpServerApi::api_transfer_offer_status(std::string_view offer_id, const Sig& sig) const {
  auto reply = get_json(transfer_offer_status_path(offer_id), sig);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_offer_status_reply(*reply);
}

ApiStatus HttpServerApi::api_respond_transfer_offer(std::string_view offer_id, const nlohmann::json& body) const {
  return send_json("POST", transfer_offer_respond_path(offer_id), body);
}

// Carries its signature apart from any body, whereas api_unregister_push sends a DELETE with a
// JSON body.
ApiStatus HttpServerApi::api_cancel_transfer_offer(std::string_view offer_id, const Sig& sig) const {
  return send_signed("DELETE", transfer_offer_path(offer_id), sig);
}

ApiStatus HttpServerApi::api_register_push(const nlohmann::json& body) const {
  return send_json("POST", push_register_path(), body);
}

// Uses the same path as registering; only the method tells the two apart.
ApiStatus HttpServerApi::api_unregister_push(const nlohmann::json& body) const {
  return send_json("DELETE", push_register_path(), body);
}

ApiStatus HttpServerApi::api_push_wake(const nlohmann::json& body) const {
  return send_json("POST", push_wake_path(), body);
}

ApiResult<CreateShareReply> HttpServerApi::api_create_share(const nlohmann::json& body) const {
  auto reply = post_for_json(shares_path(), body);
  if (!reply) return api_fail(std::move(reply.error()));
  return read_create_share_reply(*reply);
}

// Sends the blob as a stream over bulk_client_, so its bytes needn't all be held in one string.
ApiStatus HttpServerApi::api_put_share_blob(std::string_view share_id, std::uint64_t blob, const Sig& sig,
                                            platform::HttpBodyStream body) const {
  auto r = bulk_request("PUT", share_blob_path(share_id, blob), sig);
  // The limit depends on the length, so it is worked out before the body is moved into the
  // request.
  r.time_limit = share_blob_time_limit(timings_, body.length);
  r.headers.push_back({"Content-Type", "application/octet-stream"});
  r.body_stream = std::move(body);
  auto reply = detail::api_exchange(*bulk_client_, r);
  if (!reply) return api_fail(std::move(reply.error()));
  // A reply that arrived can still carry an error status; the check above only covers an exchange
  // that failed.
  return detail::check_status(*reply);
}

// Has a path of its own under the share id, while api_delete_share addresses the share itself.
ApiStatus HttpServerApi::api_complete_share(std::string_view share_id, const nlohmann::json& body) const {
  return send_json("POST", share_complete_path(share_id), body);
}

ApiStatus HttpServerApi::api_delete_share(std::string_view share_id, const Sig& sig) const {
  return send_signed("DELETE", share_path(share_id), sig);
}

}  // namespace qv::wires
