// Two devices without an account pair over the simulated medium: each names
// itself by its computer's name, so each lists the other by that name, not
// by a blank or a piece of its id.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/identity/views/device_views.h"
#include "core/session/nearby_pairing/ble_pairing_sim_fixture_internal.h"

namespace qv::pairing {
namespace detail_ble_pairing_names_sim_test {

using ble_pairing_sim::BlePairing;
using ::qv::testing::BleCore;
using ::qv::testing::eventually;

// The computer's name for one test; the slot is the process's.
struct ComputerNamed {
  explicit ComputerNamed(std::string name) { identity::set_computer_name(std::move(name)); }
  ~ComputerNamed() { identity::set_computer_name(""); }
};

std::optional<std::string> listed_name(BleCore& me, const std::string& id) {
  auto routing = nearby::session_nearby_routing_if_made(*me.session);
  if (!routing) return std::nullopt;
  const auto rows = routing->registry().snapshot();
  const auto row = std::ranges::find(rows, std::optional<std::string>(id), &discovery::UnifiedDeviceRow::device_id);
  if (row == rows.end() || !row->paired) return std::nullopt;
  return row->display_name;
}

TEST_P(BlePairing, DevicesWithoutAnAccountNameEachOtherByTheirComputersName) {
  ComputerNamed named("Anna's laptop");
  ASSERT_FALSE(a->session->identity().current_account_id().has_value());
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  const std::string a_id = id(*a), b_id = id(*b);
  ASSERT_TRUE(eventually([&] {
    return a->pairing->state()->has_pairing_record(b_id) && b->pairing->state()->has_pairing_record(a_id);
  }));
  EXPECT_EQ(a->pairing->state()->lookup_pairing_record(b_id)->peer_name, "Anna's laptop");
  EXPECT_EQ(b->pairing->state()->lookup_pairing_record(a_id)->peer_name, "Anna's laptop");
  ASSERT_TRUE(eventually([&] { return listed_name(*a, b_id) && listed_name(*b, a_id); }));
  EXPECT_EQ(listed_name(*a, b_id), "Anna's laptop");
  EXPECT_EQ(listed_name(*b, a_id), "Anna's laptop");
}

}  // namespace detail_ble_pairing_names_sim_test
}  // namespace qv::pairing
