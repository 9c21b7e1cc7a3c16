/*
 * Checks the gate's flags on both sides of their limits and the shape of an accept key. A table
 * drives evaluate_offer_gate, and each row compares the whole result, so a flag that changes by
 * mistake fails too. The key test varies one property of the inputs at a time.
 */
#include "core/services/friends/friend_offer_gate.h"

#include <gtest/gtest.h>

namespace qv::friends {
namespace detail_friend_offer_gate_test {

// The same instant in seconds and in milliseconds, for the two clock readings that the gate takes.
constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::uint64_t kNowMs = 1'800'000'000'000;

SyncedContact contact(ContactLevel level, bool auto_accept) {
  SyncedContact c;
  c.level = level;
  c.auto_accept = auto_accept;
  return c;
}

TEST(FriendOfferGate, EachFlagAtItsBound) {
  struct Case {
    const char* name;
    OfferGateInputs in;
    // The rows fill this in the order applied, evaluated, friend_auto_accept, graph_fresh,
    // transfer_accepted; the first two are true throughout.
    FriendOfferGate want;
  };
  const auto friend_aa = contact(ContactLevel::Friend, true);
  const Case cases[] = {
      {"reconciled 900 s ago: fresh", {friend_aa, kNow - 900, kNow, {}, kNowMs}, {true, true, true, true, false}},
      {"reconciled 901 s ago: stale", {friend_aa, kNow - 901, kNow, {}, kNowMs}, {true, true, true, false, false}},
      {"never reconciled", {friend_aa, 0, kNow, {}, kNowMs}, {true, true, true, false, false}},
      {"the clock went back", {friend_aa, kNow + 50, kNow, {}, kNowMs}, {true, true, true, true, false}},
      {"a blocked contact with auto-accept", {contact(ContactLevel::Blocked, true), kNow, kNow, {}, kNowMs},
       {true, true, false, true, false}},
      {"a friend without auto-accept", {contact(ContactLevel::Friend, false), kNow, kNow, {}, kNowMs},
       {true, true, false, true, false}},
      {"no contact", {std::nullopt, kNow, kNow, {}, kNowMs}, {true, true, false, true, false}},
      {"accepted 600,000 ms ago", {std::nullopt, 0, kNow, kNowMs - 600'000, kNowMs}, {true, true, false, false, true}},
      {"accepted 600,001 ms ago", {std::nullopt, 0, kNow, kNowMs - 600'001, kNowMs}, {true, true, false, false, false}},
      {"accepted ahead of the clock", {std::nullopt, 0, kNow, kNowMs + 5, kNowMs}, {true, true, false, false, true}},
  };
  // The 900 s and 600,000 ms bounds in the table are those of a default FriendTimings, so changing
  // a default means changing rows.
  for (const auto& c : cases) EXPECT_EQ(evaluate_offer_gate(c.in, FriendTimings{}), c.want) << c.name;
}

TEST(FriendOfferGate, OnlyATransferIdOf32LowerHexMakesAnAcceptKey) {
  const std::string id32(32, 'a');
  EXPECT_EQ(offer_accept_key("acct", id32), "acct " + id32);
  EXPECT_EQ(offer_accept_key("", id32), std::nullopt);
  EXPECT_EQ(offer_accept_key("acct", std::string(64, 'a')), std::nullopt);  // a device id
  // 31 characters plus one keep the length at 32, so the character test alone can refuse this key.
  EXPECT_EQ(offer_accept_key("acct", std::string(31, 'a') + "A"), std::nullopt);
  EXPECT_EQ(offer_accept_key("acct", std::string(31, 'a') + "g"), std::nullopt);
}

}  // namespace detail_friend_offer_gate_test
}  // namespace qv::friends
