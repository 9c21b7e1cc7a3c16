/*
 * Signs the friend calls and hands them to the server client, in one of three ways. Calls without
 * a body go through signed_call, which signs a request contract and passes the signature on as a
 * header value. Calls with a body go through signed_body, which puts the signature into the JSON.
 * claim_username instead signs a statement with the account key. The answers all pass through
 * `of`, which turns a failure into a ContactStoreError. An opened FriendServer keeps the one
 * timestamp it was given, so its signatures carry the opening time however long it is held.
 */
#include "core/session/friends/friend_server.h"

#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::friends {
namespace detail_friend_server {

// Moves the value out on success; on failure the client's error is wrapped, so callers see a
// single error type.
template <class T>
FriendCall<T> of(wires::ApiResult<T> r) {
  if (!r) return std::unexpected(ContactStoreError(std::move(r.error())));
  return std::move(*r);
}

// The counterpart for calls that return no value: success is an empty result.
FriendCall<void> of(wires::ApiStatus r) {
  if (!r) return std::unexpected(ContactStoreError(std::move(r.error())));
  return {};
}

// The contract signature of a request without a body.
std::string header_signature(const FriendServer& s, std::string_view method, std::string_view path) {
  // The empty last argument stands for the missing body. Account, method, path and time are all
  // covered, so they must match the request that is really sent.
  const std::string contract = request_contract_with_body(s.creds.account_id, method, path, s.now_secs, "");
  return crypto::ed25519_sign_b64(crypto::as_bytes(contract), s.creds.device_seed.key());
}

// `call` receives the signature but not the path, because the client method builds its own
// request. The method and path given here must therefore name the same endpoint as the client
// method inside `call`, or the signature covers a different request.
template <class F>
auto signed_call(const FriendServer& s, std::string_view method, std::string_view path, F call) {
  const std::string device_id = s.creds.device_id();
  const std::string signature = header_signature(s, method, path);
  // The timestamp sent is the one inside the signed contract; taking a fresh clock reading here
  // could make the two differ.
  return of(call(HeaderSignature{device_id, s.now_secs, signature}));
}

// Signs with the device key, like the header form. The body is taken by value and moved on, so the
// caller's fields are complete before signing and nothing may be added afterwards.
nlohmann::json signed_body(const FriendServer& s, nlohmann::json body, std::string_view method, std::string_view path) {
  const std::string device_id = s.creds.device_id();
  const wires::BodySigner signer{s.creds.account_id, device_id, s.creds.device_seed.key()};
  return wires::sign_request_body(std::move(body), signer, method, path, s.now_secs);
}

}  // namespace detail_friend_server

using namespace detail_friend_server;

FriendCall<wires::KeysResp> FriendServer::friend_keys(std::string_view account) const {
  // The lambda captures by reference, which holds because signed_call runs it before returning.
  return signed_call(*this, "GET", wires::friend_keys_path(account),
                     [&](const HeaderSignature& sig) { return api->api_get_friend_keys(account, sig); });
}

FriendCall<std::vector<wires::FriendResp>> FriendServer::list_friends() const {
  return signed_call(*this, "GET", wires::friends_path(),
                     [&](const HeaderSignature& sig) { return api->api_list_friends(sig); });
}

FriendCall<void> FriendServer::remove_friend(std::string_view account) const {
  return signed_call(*this, "DELETE", wires::friend_path(account),
                     [&](const HeaderSignature& sig) { return api->api_remove_friend(account, sig); });
}

// The account travels in the body here, while unblock_account names it in the path.
FriendCall<void> FriendServer::block_account(std::string_view account) const {
  const std::string path = wires::blocks_path();
  return of(api->api_block_account(signed_body(*this, {{"account", account}}, "POST", path)));
}

FriendCall<void> FriendServer::unblock_account(std::string_view account) const {
  return signed_call(*this, "DELETE", wires::block_path(account),
                     [&](const HeaderSignature& sig) { return api->api_unblock_account(account, sig); });
}

// The friend is named in the path and the ids in the body; an empty list is sent as an empty
// array, not left out.
FriendCall<void> FriendServer::put_device_acl(std::string_view account, const std::vector<std::string>& ids) const {
  const std::string path = wires::device_acl_path(account);
  return of(api->api_put_device_acl(account, signed_body(*this, {{"device_ids", ids}}, "PUT", path)));
}

FriendCall<std::vector<std::string>> FriendServer::get_device_acl(std::string_view account) const {
  return signed_call(*this, "GET", wires::device_acl_path(account),
                     [&](const HeaderSignature& sig) { return api->api_get_device_acl(account, sig); });
}

FriendCall<std::vector<wires::FriendRequestResp>> FriendServer::friend_requests() const {
  return signed_call(*this, "GET", wires::friend_requests_path(),
                     [&](const HeaderSignature& sig) { return api->api_list_friend_requests(sig); });
}

FriendCall<void> FriendServer::send_friend_request(std::string_view to_account) const {
  const std::string path = wires::friend_request_path();
  return of(api->api_send_friend_request(signed_body(*this, {{"to_account", to_account}}, "POST", path)));
}

// Accepting and declining are the same request and differ only in the `accept` flag.
FriendCall<void> FriendServer::respond_friend_request(std::string_view from_account, bool accept) const {
  const std::string path = wires::friend_respond_path();
  return of(api->api_respond_friend_request(
      signed_body(*this, {{"accept", accept}, {"from_account", from_account}}, "POST", path)));
}

FriendCall<void> FriendServer::claim_username(std::string_view handle) const {
  // The statement itself is not sent, only the handle, account id and signature, so a verifier has
  // to rebuild the same content. Changing a field or the version number here changes the signed
  // bytes. The handle is signed exactly as given: "Ann" and "ann" yield different signatures.
  const nlohmann::json statement = {
      {"account_id", creds.account_id}, {"handle", handle}, {"purpose", "claim_username"}, {"v", 1}};
  const std::string proof = canonical_json(statement);
  const std::string sig = crypto::ed25519_sign_b64(crypto::as_bytes(proof), creds.account_seed.key());
  return of(api->api_claim_username(handle, creds.account_id, sig));
}

Result<FriendServer> open_friend_server(session::CoreSession& core) {
  // The client is built before the credentials are read, so when both would fail the caller sees
  // the client's error.
  auto api = session::build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto creds = accounts::device_credentials_for_server(core);
  if (!creds) return std::unexpected(std::move(creds.error()));
  // Integer division drops the milliseconds: 1999 ms becomes second 1.
  return FriendServer{std::move(*api), std::move(*creds), static_cast<std::int64_t>(core.clock().unix_ms() / 1000)};
}

}  // namespace qv::friends
