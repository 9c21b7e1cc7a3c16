// The roster and rotation records on the control line are the identity
// area's own records; a rotation record must be the same bytes on the line
// and in the rotation store.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/identity/rotation/account_rotate_wire.h"
#include "core/wires/control/control_codec.h"

namespace qv::wires {
namespace {

identity::AccountRotateWire sample_rotation(std::uint8_t v, std::size_t sealed_entries) {
  identity::AccountRotateWire r;
  r.v = v;
  r.new_account_pub = std::string(64, 'a');
  r.removed_device_id = std::string(64, 'd');
  r.new_roster_version = identity::RosterVersion{.value = 9, .rev = 3, .ts = -1, .writer = std::string(64, 'e')};
  r.rot_eph_pub = std::string(64, 'b');
  for (std::size_t i = 0; i < sealed_entries; ++i) {
    r.sealed.push_back(identity::SealedEntryWire{std::string(64, 'c'), std::string(2 * i, 'f')});
  }
  r.sig = std::string(128, '5');
  return r;
}

TEST(IdentityRecordsOnTheLine, RotationRecordsAreTheStoredBytes) {
  for (const auto& records : {std::vector<identity::AccountRotateWire>{},
                              std::vector{sample_rotation(1, 0)},
                              std::vector{sample_rotation(1, 2), sample_rotation(255, 1)}}) {
    std::string stored = R"({"type":"account-rotate","records":[)";
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (i != 0) stored += ',';
      stored += identity::account_rotate_wire_json(records[i]).dump();
    }
    stored += "]}";
    const ControlMessage msg = AccountRotate{AccountRotateFrame{records}};
    auto line = encode_control_line(msg);
    ASSERT_TRUE(line) << line.error().text;
    EXPECT_EQ(*line, stored);
    auto back = decode_control_line(stored);
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, msg);
  }
}

// The line refuses a member it does not know in a rotation record, the store's
// reader skips it: a stored file may come from a newer build.
TEST(IdentityRecordsOnTheLine, OnlyTheLineRefusesUnknownRotationMembers) {
  std::string record = identity::account_rotate_wire_json(sample_rotation(1, 1)).dump();
  record.insert(record.size() - 1, R"(,"newer":1)");
  EXPECT_TRUE(identity::parse_account_rotate_wire_text(record));
  auto line = decode_control_line(R"({"type":"account-rotate","records":[)" + record + "]}");
  ASSERT_FALSE(line);
  EXPECT_TRUE(line.error().text.starts_with("control decode: unknown field `newer`")) << line.error().text;
}

}  // namespace
}  // namespace qv::wires
