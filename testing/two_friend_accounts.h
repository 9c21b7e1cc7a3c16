// Tests only: two people who are friends, each one core session of an
// account of their own registered on the test account server, on one stepped
// clock: Anna, and Bert, who asked her and learnt her devices (so he admits
// them). What the friend and group send roads between two accounts start from.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/platform/clocks.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_requests.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/registered_session.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::testing {

class TwoFriendAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    anna_ = open_registered_session(dirs_.path() / "anna", dirs_.path() / "scratch", clock_, *server_, "Anna");
    bert_ = open_registered_session(dirs_.path() / "bert", dirs_.path() / "scratch", clock_, *server_, "Bert");
    ASSERT_TRUE(anna_ && bert_);
    ASSERT_TRUE(friends::request_friendship(*bert_, account_of(*anna_)).has_value());
    ASSERT_TRUE(friends::answer_friend_request(*anna_, account_of(*bert_), true).has_value());
    ASSERT_TRUE(friends::refresh_friends(*bert_).has_value());
  }
  void TearDown() override {
    anna_.reset();
    bert_.reset();
  }

  static std::string account_of(session::CoreSession& core) { return core.identity().current_account_id()->text(); }
  // Anna's signalling address, where the test server answers a live client.
  void anna_signals_to_the_server() {
    anna_->signal_url_slot().with(
        [&](std::optional<std::string>& u) { u = "wss://127.0.0.1:" + std::to_string(server_->port()) + "/ws"; });
  }

  // The server checks request times against the real clock.
  SteppedClock clock_{1'000, system_clock().unix_ms()};
  std::shared_ptr<FakeHostKeyStore> host_ = std::make_shared<FakeHostKeyStore>();
  ScopedHostKeyStore scoped_{host_};
  TempDir dirs_;
  std::unique_ptr<TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> anna_;
  std::shared_ptr<session::CoreSession> bert_;
};

}  // namespace qv::testing
