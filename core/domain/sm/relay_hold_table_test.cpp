/*
 * Exercises the hold table's transition matrix, binding, eviction and late credentials through its
 * public calls. Shared helpers build predictable keys and walk a row into a chosen state; the
 * tests then compare returned effects, rows and captured log lines. Setup output is kept apart
 * from the capture, so expected lines cover just the calls under test.
 */
#include "core/domain/sm/relay_hold_table.h"

#include <gtest/gtest.h>

#include "core/domain/sm/sm_test_util.h"

namespace qv::sm {
namespace detail_relay_hold_table_test {

using S = RelayHoldState;
using E = RelayHoldEvent;
using A = RelayHoldEffect;
using Actions = std::vector<RelayHoldEffect>;
using Lines = std::vector<std::string>;

// Keys differ just in the last byte, so map order follows n, while the first 16 hexadecimal
// characters, ab00000000000000, are the same for all of them.
RelayKey key_of(std::uint8_t n) {
  RelayKey k{};
  k[0] = 0xAB;
  k[15] = n;
  return k;
}

// Puts a bound row of `key` into `state` through the events that reach it.
void bring_to(RelayHoldTable& t, const RelayKey& key, S state, TableOutput& out) {
  // The bind must come first: without a row, apply changes no state and would add stale records
  // instead.
  t.bind(key, key_of(200), 1, 0, out);
  switch (state) {
    case S::Idle: return;
    case S::Minting: t.apply(key, E::Request, 0, out); return;
    case S::Held: t.apply(key, E::Request, 0, out); t.apply(key, E::CredentialArrived, 0, out); return;
    // Renewing is entered from Held alone, so it takes Request, CredentialArrived and a second
    // Request.
    case S::Renewing:
      t.apply(key, E::Request, 0, out);
      t.apply(key, E::CredentialArrived, 0, out);
      t.apply(key, E::Request, 0, out);
      return;
    case S::Abandoned: t.apply(key, E::Request, 0, out); t.apply(key, E::Abandon, 0, out); return;
  }
}

TEST(RelayHoldTable, EveryStateAndEvent) {
  struct Case {
    S from;
    E event;
    S to;
    std::string cause;  // empty: no transition line
    Actions actions;
  };
  // The 20 rows cover 5 states times 4 events. Idle with CredentialArrived expects an effect but
  // no line, because staying in Idle is no change.
  const Case cases[] = {
      {S::Idle, E::Request, S::Minting, "mint", {}},
      {S::Idle, E::CredentialArrived, S::Idle, "", {A::Release}},
      {S::Idle, E::NotMinted, S::Idle, "", {}},
      {S::Idle, E::Abandon, S::Idle, "", {}},
      {S::Minting, E::Request, S::Minting, "", {}},
      {S::Minting, E::CredentialArrived, S::Held, "minted", {A::Keep}},
      {S::Minting, E::NotMinted, S::Idle, "unheld", {}},
      {S::Minting, E::Abandon, S::Abandoned, "abandoned", {}},
      {S::Renewing, E::Request, S::Renewing, "", {}},
      {S::Renewing, E::CredentialArrived, S::Held, "minted", {A::Keep}},
      {S::Renewing, E::NotMinted, S::Idle, "renewal failed, old hold released", {A::Release}},
      {S::Renewing, E::Abandon, S::Abandoned, "renewal abandoned, old hold released", {A::Release}},
      {S::Abandoned, E::Request, S::Minting, "mint", {}},
      {S::Abandoned, E::CredentialArrived, S::Idle, "late credential released", {A::Release}},
      {S::Abandoned, E::NotMinted, S::Idle, "late answer", {}},
      {S::Abandoned, E::Abandon, S::Abandoned, "", {}},
      {S::Held, E::Request, S::Renewing, "renew", {}},
      {S::Held, E::CredentialArrived, S::Held, "", {}},
      {S::Held, E::NotMinted, S::Held, "", {}},
      {S::Held, E::Abandon, S::Idle, "released", {A::Release}},
  };
  const RelayKey key = key_of(1);
  const std::string hex = relay_key_hex(key).substr(0, 16);  // the log keeps 16 characters
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(state_name(c.from)) + " event " + std::to_string(static_cast<int>(c.event)));
    RelayHoldTable t;
    {
      TableOutput setup;
      bring_to(t, key, c.from, setup);
    }
    qv::testing::LogCapture cap;
    TableOutput out;
    EXPECT_EQ(t.apply(key, c.event, 2'500, out), c.actions);
    // Records wait in out until this flush, so the capture must be checked after it.
    out.flush();
    const auto* row = t.rows().find(key);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, c.to);
    EXPECT_EQ(row->payload.bound.size(), 1u) << "bound identifiers are kept";
    // Setup ran at time 0, so a row that changes at 2'500 has held its old state for 2'500 ms.
    const Lines want = c.cause.empty()
                           ? Lines{}
                           : Lines{test::line("relay_hold", hex, "", "",
                                              "Some(" + std::string(state_name(c.from)) + ")",
                                              "Some(" + std::string(state_name(c.to)) + ")", 2'500, c.cause)};
    EXPECT_EQ(test::transitions(cap), want);
    EXPECT_TRUE(test::stales(cap).empty());
  }
}

TEST(RelayHoldTable, UnboundKeysReleaseCredentialsQuietlyAndLogOtherEvents) {
  RelayHoldTable t;
  qv::testing::LogCapture cap;
  TableOutput out;
  const RelayKey key = key_of(3);
  // The credential adds no record, so the one stale line below comes from NotMinted.
  EXPECT_EQ(t.apply(key, E::CredentialArrived, 0, out), Actions{A::Release});
  EXPECT_EQ(t.apply(key, E::NotMinted, 0, out), Actions{});
  out.flush();
  EXPECT_TRUE(test::transitions(cap).empty());
  EXPECT_EQ(test::stales(cap), (Lines{test::stale("relay_hold", "ab00000000000000", "", "unbound transfer")}));
  EXPECT_EQ(relay_key_hex(key), "ab000000000000000000000000000003");
}

TEST(RelayHoldTable, BindingIntoAFullTableEvictsAnIdleRow) {
  RelayHoldTable t;
  TableOutput out;
  for (std::uint8_t i = 0; i < kRelayHoldCapacity; ++i) {
    t.bind(key_of(i), key_of(200), i, 0, out);
    // Eviction takes Idle rows alone, so after this loop none of the 64 Minting rows can make
    // room.
    t.apply(key_of(i), E::Request, 0, out);
  }
  t.apply(key_of(10), E::NotMinted, 0, out);  // the only Idle row
  out.flush();
  qv::testing::LogCapture cap;
  // Key 10 became Idle at 0 and is evicted at 50, hence held_ms=50 below; one row out and one in
  // keeps the size at 64.
  EXPECT_EQ(t.bind(key_of(100), key_of(201), 7, 50, out), key_of(10));
  EXPECT_EQ(t.rows().size(), kRelayHoldCapacity);
  // Takes the new row out of Idle so that the next bind finds nothing to evict; its mint line is
  // lines[2], which is not compared.
  t.apply(key_of(100), E::Request, 55, out);
  EXPECT_EQ(t.bind(key_of(101), key_of(201), 7, 60, out), std::nullopt) << "no Idle row left: the table grows";
  EXPECT_EQ(t.rows().size(), kRelayHoldCapacity + 1);
  out.flush();
  const Lines lines = test::transitions(cap);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_TRUE(lines[0].ends_with("from=Some(Idle) to=None held_ms=50 cause=evicted"));
  EXPECT_TRUE(lines[1].ends_with("from=None to=Some(Idle) held_ms=0 cause=bound"));
  EXPECT_TRUE(lines[3].ends_with("from=None to=Some(Idle) held_ms=0 cause=bound"));
}

TEST(RelayHoldTable, BindAppendsAndUnbindLeavesBoundOrBusyRows) {
  RelayHoldTable t;
  TableOutput out;
  const RelayKey key = key_of(5);
  t.bind(key, key_of(200), 1, 0, out);
  t.bind(key, key_of(201), 2, 0, out);
  EXPECT_EQ(t.rows().find(key)->payload.bound.size(), 2u);
  EXPECT_EQ(t.rows().find(key)->payload.value, 2u);
  // The row is Idle, so the two bound identifiers alone keep it.
  t.unbind(key, 0, out);
  EXPECT_TRUE(t.rows().find(key)) << "identifiers are still bound";
  t.unbind(key_of(99), 0, out);  // nothing to drop
  EXPECT_EQ(t.rows().size(), 1u);
}

TEST(RelayHoldTable, ACredentialForAnAbandonedMintIsReleased) {
  RelayHoldTable t;
  TableOutput out;
  const RelayKey key = key_of(6);
  bring_to(t, key, S::Minting, out);
  t.apply(key, E::Abandon, 0, out);
  // The Abandon above left the row Abandoned; the late credential returns it to Idle, and the row
  // stays because its identifier is still bound.
  EXPECT_EQ(t.apply(key, E::CredentialArrived, 10, out), Actions{A::Release});
  EXPECT_EQ(t.rows().find(key)->state, S::Idle);
}

}  // namespace detail_relay_hold_table_test
}  // namespace qv::sm
