// The loop that reads a sibling link certificates proved, at the dialing
// end, between two cores on the simulated medium: which write turn of the
// conn it reads, which device its lanes belong to, and that a send asking
// for the conn's wire sees it as the conn's reader from the moment it is
// served.
#include <gtest/gtest.h>

#include "core/session/nearby_host/sibling_link_test_support_internal.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::nearby {
namespace detail_ble_proven_link_net_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using sibling_link_test::device_id_of;

constexpr const char* kAdopted = "reading the lines that follow on a proven link";

struct BleProvenLink : ::testing::TestWithParam<CoreRadio> {
  BleProvenLink() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    ASSERT_NO_FATAL_FAILURE(sibling_link_test::link_siblings(cores, *a, *b));
  }

  // B writes a line on the link, so A's loop reads once more.
  void b_writes_a_line() {
    auto raw = b->link->ble_raw_conn_for(a->address);
    ASSERT_TRUE(raw);
    ASSERT_TRUE(b->link->write_line(*raw, "not a control line"));
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BleProvenLink, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

// The loop reads the write turn it was served on, and none after it.
TEST_P(BleProvenLink, TheLoopReadsOnlyTheWriteTurnItWasServedOn) {
  const std::string conn = b->address;
  auto raw = a->link->ble_raw_conn_for(conn);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return a->link->serves_proven_link(*raw);
  }));
  const ports::BleRawConnection later(conn, nullptr, {}, nullptr, nullptr, raw->gen() + 1, nullptr, 0);
  EXPECT_FALSE(a->link->serves_proven_link(later));
}

// Lanes belong to the device the conn proved: a loop ends once the conn is
// proven as another device, is not served for a device the conn did not
// prove, and once served for the right one is the conn's reader at once.
TEST_P(BleProvenLink, TheLoopServesOnlyTheDeviceTheConnProved) {
  const std::string conn = b->address;
  const std::string other(64, 'e');
  auto raw = a->link->ble_raw_conn_for(conn);
  ASSERT_TRUE(raw);
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return a->link->serves_proven_link(*raw);
  }));

  a->link->mark_conn_authenticated(conn, other);
  ASSERT_NO_FATAL_FAILURE(b_writes_a_line());
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return !a->link->serves_proven_link(*raw);
  }));

  ::qv::testing::LogCapture logs;
  // Proven as `other` now: B's lanes are not to be opened on it.
  a->link->serve_proven_link(conn, device_id_of(*b));
  EXPECT_FALSE(a->link->serves_proven_link(*raw));
  // Proven as B again: the loop is the reader before it ever runs.
  a->link->mark_conn_authenticated(conn, device_id_of(*b));
  a->link->serve_proven_link(conn, device_id_of(*b));
  EXPECT_TRUE(a->link->serves_proven_link(*raw));
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return logs.count(kAdopted) >= 1;
  }));
  EXPECT_EQ(logs.count(kAdopted), 1u);
}

}  // namespace detail_ble_proven_link_net_test
}  // namespace qv::nearby
