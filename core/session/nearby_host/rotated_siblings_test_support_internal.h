// Shared by the tests of a rotation between siblings on the simulated
// medium, each run once with each radio: A enrolled B and C, A's and B's
// links are up, and `rotate_c_out` then removes C on A against the project's
// test account server, so A alone holds the new account key.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/session/nearby_host/rotation_test_support_internal.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "testing/account_server.h"
#include "testing/ble_cores.h"

namespace qv::nearby::sibling_link_test {

struct RotatedSiblings : ::testing::TestWithParam<::qv::testing::CoreRadio> {
  RotatedSiblings() : cores({}, {}, GetParam()) {}
  ::qv::testing::BleCores cores;
  ::qv::testing::BleCore* a = nullptr;
  ::qv::testing::BleCore* b = nullptr;
  ::qv::testing::BleCore* c = nullptr;
  std::unique_ptr<::qv::testing::TestAccountServer> server;

  static std::string id(::qv::testing::BleCore& core) { return core.session->identity().current_device_id()->text(); }

  // The three devices, enrolled; nothing dialled yet.
  void enroll() {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    c = &cores.add("C-radio");
    enroll_three_siblings(cores, *a, *b, *c);
  }

  // A removes C: A alone holds the new key.
  void rotate_c_out() {
    auto started = ::qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);
    session::rotation_test::rotate_on_one(*server, *a->session, {a->session.get(), b->session.get(), c->session.get()},
                                          {id(*c)});
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_NE(session::rotation_test::account_key(*b->session), session::rotation_test::account_key(*a->session));
  }
};

}  // namespace qv::nearby::sibling_link_test
