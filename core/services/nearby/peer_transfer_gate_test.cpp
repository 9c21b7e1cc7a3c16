/*
 * Checks two decisions: which class a device id falls into, and what a transfer event answers once
 * the peer's rows, its class and the class mask are weighed together. The first test asks a
 * scripted roster whose two lists overlap and whose classification can be made to fail. The second
 * builds a fresh table for each row and seeds it only where the row needs a running or deferred
 * transfer, so rows cannot affect one another.
 */
#include "core/services/nearby/peer_transfer_gate.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/manual_clock.h"

namespace qv::nearby {
namespace detail_peer_transfer_gate_test {

struct ScriptedRoster final : DeviceClassifier {
  std::set<std::string, std::less<>> own, friends;
  bool fails = false;
  Result<std::uint8_t> classify_device(std::string_view d) override {
    // The failure comes before the lookup, so even an own device gets an error, while the friend
    // list keeps answering.
    if (fails) return fail(ErrorKind::Internal, "roster unreadable");
    return own.contains(d) && !d.empty() ? kClassOwnAccount : kClassOther;
  }
  bool friend_contact_of_device(std::string_view d) override { return friends.contains(d); }
};

TEST(PeerTransferGate, KnownDeviceClasses) {
  ScriptedRoster roster;
  roster.own = {"both", "own"};
  roster.friends = {"both", "pal"};
  struct Case {
    std::string id;
    std::uint8_t want;
  };
  // The id "both" is on both lists and must come out as own account: that class wins over friend.
  for (const auto& c : {Case{"both", kClassOwnAccount}, Case{"own", kClassOwnAccount}, Case{"pal", kClassFriend},
                        Case{"stranger", kClassOther}, Case{"", kClassOther}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_known_device(roster, c.id), Result<std::uint8_t>(c.want));
  }
  roster.fails = true;
  // A failed classification is hidden when the friend list knows the device; otherwise the error
  // comes through.
  EXPECT_EQ(is_known_device(roster, "pal"), Result<std::uint8_t>(kClassFriend));
  EXPECT_FALSE(is_known_device(roster, "stranger"));
}

TEST(PeerTransferGate, StepAnswersTable) {
  testing::ManualClock clock;
  // The mask holds one byte per class, so 0x01 sets a bit in byte 0 alone. In the last row,
  // 0x0001000000000000 is bit 48, which lies in byte 6, and class 9 is admitted by it.
  const ClassMask own_only = 0x01;
  struct Case {
    std::string name;
    bool running;             // the peer has an accepted transfer (Unpair answers No)
    bool deferred;            // a foreign NACK with rows (answers Defer)
    bool classifier_failed;
    std::uint8_t cls;
    ClassMask mask;
    Admission want;
  };
  const std::vector<Case> cases = {
      {"admitted class", false, false, false, kClassOwnAccount, own_only, Admission::Admit},
      {"refused class", false, false, false, kClassFriend, own_only, Admission::Refuse},
      {"a running transfer is terminal whatever the mask", true, false, false, kClassOther, 0, Admission::Terminal},
      {"verdict Defer is terminal even when the mask refuses", false, true, false, kClassOther, 0, Admission::Terminal},
      {"a failed classifier counts as class 6", false, false, true, kClassOwnAccount, own_only, Admission::Refuse},
      {"class 6 admitted by byte 6", false, false, true, kClassOwnAccount, kAdmitEveryClass, Admission::Admit},
      {"classes above 6 read byte 6", false, false, false, 9, 0x0001000000000000ull, Admission::Admit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sm::PeerTransferTable table(clock);
    // With neither flag set the table stays empty, Unpair finds nothing to protect, and the mask
    // alone decides.
    sm::PeerTransferEvent ev = sm::PeerTransferEvent::unpair();
    if (c.running) table.set("peer", sm::PeerTransferRole::Sender, "s1");
    if (c.deferred) {
      table.set("peer", sm::PeerTransferRole::Receiver, "s2");
      ev = sm::PeerTransferEvent::nack_foreign(1);
    }
    EXPECT_EQ(peer_transfer_step(table, "peer", c.classifier_failed, c.cls, c.mask, ev), c.want);
  }
}

}  // namespace detail_peer_transfer_gate_test
}  // namespace qv::nearby
