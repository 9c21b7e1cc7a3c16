// Private to the session's BLE enrollment tests: on the simulated medium, a
// device of an account (A, named "desk") and a device without one (B), each
// listing the other by its BLE token with an address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/enroll/enroll_session_test_support_internal.h"
#include "core/session/enroll/session_enroll_ble.h"
#include "core/session/enroll/session_invite.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/ble_pair_by_digits.h"
#include "testing/eventually.h"

namespace qv::session::testing {

struct EnrollBleCores {
  explicit EnrollBleCores(ble::BleTimings timings = {}) : cores({}, timings) {}

  // Makes A and B; fails the test when they do not come to list each other.
  void open_cores() {
    a = &cores.add("A-radio", {}, {.pairing = true});
    crypto::ByteArray<32> seed;
    seed.fill(0x65);
    ASSERT_TRUE(qv::testing::install_test_account(a->session->identity_context(), seed, "desk"));
    cores.reopen(*a);
    b = &cores.add("B-radio", {}, {.pairing = true});
    qv::testing::start_paired_control(*a);
    qv::testing::start_paired_control(*b);
    ASSERT_TRUE(qv::testing::eventually([&] { return row_key(*a, *b) && row_key(*b, *a); }));
  }
  // The key of the row under which `me` lists `other` with a BLE address.
  static std::optional<std::string> row_key(qv::testing::BleCore& me, qv::testing::BleCore& other) {
    auto routing = nearby::session_nearby_routing_if_made(*me.session);
    if (!routing) return std::nullopt;
    for (const auto& row : routing->registry().snapshot())
      if (row.ble_token == other.visible_key && row.ble_addr) return row.key;
    return std::nullopt;
  }
  // B, which holds an account of its own now, opened again so that its link
  // speaks for that device; it hears invites on `invited`, lists A and is
  // paired with A by their digits, each end sealing to the other.
  void reopen_b_paired_with_a(const std::shared_ptr<HeardEnrollment>& invited) {
    cores.reopen(*b);
    qv::testing::start_paired_control(*b);
    register_enrollment_invite_listener(*b->session, invited);
    ASSERT_TRUE(qv::testing::eventually([&] { return row_key(*a, *b).has_value(); }));
    qv::testing::pair_by_digits(cores, *a, *b, std::make_shared<qv::testing::SafePairingListener>(),
                                std::make_shared<qv::testing::SafePairingListener>());
    const std::string a_id = a->link->identity().device_id;
    ASSERT_TRUE(qv::testing::eventually([&] { return pairing_key_of(*b->session, a_id).has_value(); }));
    // Each end announces its seal salt once it serves the link as the other's.
    ASSERT_TRUE(qv::testing::eventually([&] { return seals(*a, *b) && seals(*b, *a); }));
  }
  // Whether `from` can seal a control line to `to` under their pairing.
  static bool seals(qv::testing::BleCore& from, qv::testing::BleCore& to) {
    return from.link->control_seal()->seal_reply(to.link->identity().device_id, {}, wires::QuickShareEnd{}).has_value();
  }
  // What A's user hears; A approves the words the moment they show.
  std::shared_ptr<HeardEnrollment> approving_inviter() {
    auto heard = std::make_shared<HeardEnrollment>();
    heard->on_words = [this](const std::string& id, std::vector<std::string> w) {
      (void)approve_enrollment_joiner_ble(*a->session, id, std::move(w));
    };
    return heard;
  }

  qv::testing::BleCores cores;
  qv::testing::BleCore* a = nullptr;
  qv::testing::BleCore* b = nullptr;
};

}  // namespace qv::session::testing
