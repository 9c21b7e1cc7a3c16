// What the friend, block, friend-request and device-ACL operations give back,
// read leniently: a reply of an unexpected shape reads as an empty list.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::wires {

struct FriendResp {
  std::string account;
  std::string username;

  friend bool operator==(const FriendResp&, const FriendResp&) = default;
};

struct FriendRequestResp {
  std::string from_account;
  std::string from_handle;  // "from_handle", else "from_username"
  std::int64_t created_at = 0;

  friend bool operator==(const FriendRequestResp&, const FriendRequestResp&) = default;
};

// {"friends": [...]}: a string element is an account; an object with a string
// "account" one with its "username"; every other element is skipped.
std::vector<FriendResp> read_friends(const nlohmann::json& reply);
// {"requests": [...]}: every element gives one entry (a non-object an empty one).
std::vector<FriendRequestResp> read_friend_requests(const nlohmann::json& reply);
// {"device_ids": [...]}: the string elements in order.
std::vector<std::string> read_device_acl(const nlohmann::json& reply);

}  // namespace qv::wires
