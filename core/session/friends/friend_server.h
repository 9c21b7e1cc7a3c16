// The friend calls to the account server, signed for this device: each
// returns the server's failure as a ContactStoreError. Header-signed GETs
// and DELETEs sign the request contract with the device key; bodies are
// signed in place; the user-name claim is a statement signed by the account
// key, standard base64.
//
// Every call blocks on the network: call from a plain (offload) thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/ports/server_api.h"
#include "core/services/friends/contact_store_error.h"
#include "core/session/account_link/register_exchange.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

template <class T>
using FriendCall = std::expected<T, ContactStoreError>;

// The session's server client with this device's credentials, signing for
// the session clock's time in whole seconds.
struct FriendServer {
  std::shared_ptr<ServerApi> api;
  accounts::DeviceCredentials creds;
  std::int64_t now_secs = 0;

  FriendCall<wires::KeysResp> friend_keys(std::string_view account) const;
  FriendCall<std::vector<wires::FriendResp>> list_friends() const;
  FriendCall<void> remove_friend(std::string_view account) const;
  FriendCall<void> block_account(std::string_view account) const;
  FriendCall<void> unblock_account(std::string_view account) const;
  FriendCall<void> put_device_acl(std::string_view account, const std::vector<std::string>& device_ids) const;
  FriendCall<std::vector<std::string>> get_device_acl(std::string_view account) const;
  FriendCall<std::vector<wires::FriendRequestResp>> friend_requests() const;
  FriendCall<void> send_friend_request(std::string_view to_account) const;
  FriendCall<void> respond_friend_request(std::string_view from_account, bool accept) const;
  // `handle` as it is to be claimed (already lower case).
  FriendCall<void> claim_username(std::string_view handle) const;
};

// The client (build_api_http_client's errors: no signal server, the scheme
// policy) and the credentials (NoAccount without an account or key).
Result<FriendServer> open_friend_server(session::CoreSession& core);

}  // namespace qv::friends
