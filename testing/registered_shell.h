// Tests only: a desktop shell's core opened with a new account, registered
// on the test account server at `base_url`; the account id, or a failure
// recorded and "" when a step fails. make_friends: two such accounts become
// friends; start_two_friends: the server and two friends ("Anna", "Bert").
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"

namespace qv::testing {

inline std::string open_registered_account(AccountShell& s, const char* display_name, const std::string& base_url) {
  EXPECT_EQ(s.call("new_core").json, "null");
  EXPECT_EQ(s.call("create_account", nlohmann::json{{"displayName", display_name}}.dump()).json, "null");
  auto core = desktop::current_core(s.shell());
  if (!core) {
    ADD_FAILURE() << "no core";
    return "";
  }
  (*core)->signal_url_slot().with([&](auto& u) { u = base_url; });
  auto registered = accounts::register_device_on_server(**core);
  if (!registered) {
    ADD_FAILURE() << registered.error().text;
    return "";
  }
  return (*core)->identity().current_account_id()->text();
}

// `a` asks `b` for friendship and `b` accepts; `a` then lists its friends.
inline void make_friends(AccountShell& a, const std::string& a_id, AccountShell& b, const std::string& b_id) {
  using nlohmann::json;
  ASSERT_EQ(a.call("send_friend_request", json{{"handleOrUsername", b_id}}.dump()).json, json(b_id).dump());
  ASSERT_EQ(b.call("respond_friend_request", json{{"accountId", a_id}, {"accept", true}}.dump()).json, "null");
  ASSERT_TRUE(a.call("list_friends").ok);
}

// The test account server started, and `a` and `b` opened on it as friends.
inline void start_two_friends(std::unique_ptr<TestAccountServer>& server, AccountShell& a, std::string& a_id,
                              AccountShell& b, std::string& b_id) {
  auto started = TestAccountServer::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  server = std::move(*started);
  a_id = open_registered_account(a, "Anna", server->base_url());
  b_id = open_registered_account(b, "Bert", server->base_url());
  ASSERT_FALSE(a_id.empty() || b_id.empty());
  make_friends(a, a_id, b, b_id);
}

}  // namespace qv::testing
