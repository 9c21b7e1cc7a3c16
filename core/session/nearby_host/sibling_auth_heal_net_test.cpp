// Sibling authentication across a rotation, between two cores on the
// simulated medium: A removed a third device against the project's test
// account server while B was out of sight, so A alone holds the new account
// key. Whichever of the two dials, the link's authentication heals B first
// and then proves both devices on the one key; every scenario runs once with
// each radio.
#include <gtest/gtest.h>

#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_host/rotated_siblings_test_support_internal.h"
#include "core/session/nearby_host/rotation_test_support_internal.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "testing/account_install.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/recording_pairing_listener.h"

namespace qv::nearby {
namespace detail_sibling_auth_heal_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using session::rotation_test::account_key;
using session::rotation_test::epoch;

struct SiblingAuthHeal : sibling_link_test::RotatedSiblings {
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(enroll());
    ASSERT_NO_FATAL_FAILURE(rotate_c_out());
  }

  // `from` dials `to`, whose radio it knows as `to`'s: the link's cert-link
  // arm authenticates it, and both ends end up holding a cert link.
  void dial_until_proven(BleCore& from, BleCore& to) {
    from.link->note_ble_conn_peer(to.address, id(to));
    ASSERT_TRUE(from.link->ble_dial_peer(to.address, false));
    ASSERT_TRUE(eventually([&] {
      cores.clock().advance(20);
      return from.link->ble_conn_is_authenticated(to.address) && to.link->ble_conn_is_authenticated(from.address);
    }));
  }

  void expect_dial_heals(BleCore& from, BleCore& to) {
    qv::testing::LogCapture logs;
    dial_until_proven(from, to);
    EXPECT_EQ(account_key(*b->session), account_key(*a->session));
    EXPECT_EQ(epoch(*b->session), epoch(*a->session));
    EXPECT_EQ(logs.count("answered a BLE control-link authentication (cert KEX)"), 1u);
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, SiblingAuthHeal, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

// Whichever side dials, B ends on A's key and epoch, and the answering side
// bound the link once, on the hello after the heal.
TEST_P(SiblingAuthHeal, ADeviceBehindThatDialsOneAheadHealsThenProvesItself) { expect_dial_heals(*b, *a); }
TEST_P(SiblingAuthHeal, ADeviceAheadThatDialsOneBehindHandsItTheRecords) { expect_dial_heals(*a, *b); }

}  // namespace detail_sibling_auth_heal_net_test
}  // namespace qv::nearby
