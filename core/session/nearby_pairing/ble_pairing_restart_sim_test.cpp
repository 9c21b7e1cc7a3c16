// Two paired cores over the simulated medium after one side restarts or
// loses its link: who redials, and that the redialed link proves the pairing
// both ways. Every scenario runs with each radio.
#include <algorithm>
#include <future>

#include <gtest/gtest.h>

#include "core/session/nearby_pairing/ble_pairing_sim_fixture_internal.h"

namespace qv::pairing {
namespace detail_ble_pairing_restart_sim_test {

using ble_pairing_sim::BlePairing;
using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using ::qv::testing::SafePairingListener;

// Both still hold the pairing, and each side's listener opened the other's
// carriers.
void expect_still_paired_and_every_carrier_opened(BlePairing& t, const qv::testing::LogCapture& logs) {
  EXPECT_TRUE(t.a->pairing->state()->has_pairing_record(t.id(*t.b)));
  EXPECT_TRUE(t.b->pairing->state()->has_pairing_record(t.id(*t.a)));
  EXPECT_EQ(logs.count("dropping a sealed control line: no key this device holds for the peer opens it "
                       "(unauthenticated/unbridged, or sealed under a key we do not have)"),
            0u);
  EXPECT_EQ(logs.count("dropping a sealed control line: open failed (replay/reflection/tamper)"), 0u);
}

TEST_P(BlePairing, AfterARestartTheRedialProvesBothSidesAndTheLinkIsServed) {
  ASSERT_NO_FATAL_FAILURE(pair_restart_and_redial());
  const std::string a_id = id(*a), b_id = id(*b);
  BleCore& dialer = a->visible_key < b->visible_key ? *a : *b;
  BleCore& responder = &dialer == a ? *b : *a;
  EXPECT_TRUE(a->link->authenticated_conn_matches("B-radio", b_id));
  EXPECT_TRUE(b->link->authenticated_conn_matches("A-radio", a_id));
  // The responder adopted the link: it is its link to the dialer now, served by its listener.
  EXPECT_EQ(responder.link->lookup_ble_handle(id(dialer)), dialer.address);
  EXPECT_TRUE(responder.link->ble_conn_for_handle(dialer.address));
}

// A device paired in an earlier run is on the list as soon as the program
// opens, before its radio is even started, so the user still finds it.
TEST_P(BlePairing, APairedDeviceIsListedAfterARestartBeforeItIsHeardAgain) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  const std::string a_id = id(*a);
  ASSERT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
  cores.reopen(*b);
  auto routing = nearby::session_nearby_routing_if_made(*b->session);
  ASSERT_TRUE(routing);
  const auto rows = routing->registry().snapshot();
  const auto row = std::ranges::find(rows, std::optional<std::string>(a_id), &discovery::UnifiedDeviceRow::device_id);
  ASSERT_NE(row, rows.end());
  EXPECT_TRUE(row->paired);
  EXPECT_FALSE(row->ble_addr);
}

TEST_P(BlePairing, AfterARestartTheRedialedLinkChecksThePairingSealedBothWays) {
  qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(pair_restart_and_redial());
  const std::string a_id = id(*a), b_id = id(*b);
  auto sa = pair_state::session_pair_state(*a->session);
  auto sb = pair_state::session_pair_state(*b->session);
  ASSERT_TRUE(sa && sb);
  // The dialing side checks the pairing by itself once the dialed side's
  // advert with its MAC is in; the check and its ack, sealed under the
  // halves both runs drew, leave its heartbeat answered.
  const auto answered = [](const auto& s, const std::string& to) {
    auto beat = s->engine->heartbeat(to);
    return beat && !beat->outstanding;
  };
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return answered(*sa, b_id) || answered(*sb, a_id);
  }));
  EXPECT_EQ((*sa)->control->recorded_salts(b_id), (*sb)->control->recorded_salts(a_id));
  // A check either side starts crosses the same way and clears a strike.
  (*sa)->engine->strikes().strike(b_id, "c0");
  cores.clock().advance(60'000);  // past the floor between two checks
  pair_state::start_pair_check(*a->session, "B-radio", b_id);
  EXPECT_TRUE(eventually([&] { return (*sa)->engine->strikes().count(b_id) == 0; }));
  EXPECT_FALSE((*sa)->engine->heartbeat(b_id)->outstanding);
  expect_still_paired_and_every_carrier_opened(*this, logs);
}

TEST_P(BlePairing, AfterThePeerRestartsTheRedialedLinkChecksThePairingSealedUnderItsNewHalf) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  const std::string a_id = id(*a), b_id = id(*b);
  ASSERT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
  auto sa = pair_state::session_pair_state(*a->session);
  ASSERT_TRUE(sa);
  // A holds the half B's last run advertised; B restarts and draws a new one,
  // which A takes only with the MAC the reconnect's advert carries.
  const auto& old_half = b->session->boot_seal_salt();
  (*sa)->control->handle_seal_salt_advert(b_id, crypto::ByteView(old_half.data(), old_half.size()), std::nullopt);
  cores.reopen(*b);
  start(*b, lb);
  auto sb = pair_state::session_pair_state(*b->session);
  ASSERT_TRUE(sb);
  qv::testing::LogCapture logs;
  // A saw its link end, B sights A: whichever of the two has the lower
  // visible key redials, and only it, so no crossing links leave the pair
  // unproven. Its pair check, sealed under the joined halves, is answered.
  BleCore& dialer = a->visible_key < b->visible_key ? *a : *b;
  auto& checks = &dialer == a ? *sa : *sb;
  const std::string dialed = &dialer == a ? b_id : a_id;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    auto beat = checks->engine->heartbeat(dialed);
    return a->link->ble_conn_is_authenticated("B-radio") && b->link->ble_conn_is_authenticated("A-radio") && beat &&
           !beat->outstanding;
  }));
  EXPECT_EQ((*sa)->control->recorded_salts(b_id), (*sb)->control->recorded_salts(a_id));
  expect_still_paired_and_every_carrier_opened(*this, logs);
}

// A paired link lost while both devices keep running (one radio's power
// went off and on): both sighted each other before and after, and both saw
// the link end, yet only the device with the lower visible key redials, so
// no crossing links leave the pair unproven.
TEST_P(BlePairing, AfterALinkLossOnlyTheLowerKeyedDeviceRedials) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  ASSERT_TRUE(eventually([&] {
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
  }));
  // Each holds the other's address to redial, as a sighting of the paired
  // peer leaves it.
  a->link->reconnect_peer_upsert(id(*b), "B-radio");
  b->link->reconnect_peer_upsert(id(*a), "A-radio");
  qv::testing::LogCapture logs;
  const auto power = [&](bool on) { cores.set_power(*a, on); };
  power(false);
  ASSERT_TRUE(eventually([&] { return !a->link->has_live_ble_conn("B-radio") && !b->link->has_live_ble_conn("A-radio"); }));
  power(true);
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
  }));
  const auto dials_to = [&](BleCore& peer) {
    std::size_t n = 0;
    for (const auto& e : logs.events())
      n += e.message == "state table transition" && e.fields.find("to=Some(Dialing)") != std::string::npos &&
           e.fields.find("id=" + id(peer).substr(0, 16)) != std::string::npos;
    return n;
  };
  BleCore& lower = a->visible_key < b->visible_key ? *a : *b;
  BleCore& higher = &lower == a ? *b : *a;
  EXPECT_GE(dials_to(higher), 1u) << "the lower-keyed device redialed";
  EXPECT_EQ(dials_to(lower), 0u) << "the higher-keyed device left the redial to its peer";
}

// A transfer's redial after a restart is a paired peer's redial: its
// challenge proves the link both ways, so no link opener goes out on it.
TEST_P(BlePairing, AfterARestartATransferRedialIsProvenByItsChallenge) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  ASSERT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
  const std::string a_id = id(*a), b_id = id(*b);
  cores.reopen(*a);
  cores.reopen(*b);
  start(*a, la);
  start(*b, lb);
  qv::testing::LogCapture logs;
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : b->sightings())
      if (s.peer_key == "A-radio") return true;
    return false;
  }));
  // B re-dials A for a transfer.
  b->link->reconnect_peer_upsert(a_id, "A-radio");
  using Outcome = std::optional<Result<std::string>>;
  struct Slot {
    std::mutex mu;
    Outcome value;
  };
  auto slot = std::make_shared<Slot>();
  // On the session's task list: a run still going when the test ends is
  // aborted with the session.
  b->session->runtime()->spawn_tracked(b->session->tasks(), [](std::weak_ptr<ble::BleLink> weak, std::string peer,
                                                               std::shared_ptr<Slot> out) -> boost::asio::awaitable<void> {
    auto l = weak.lock();
    if (!l) co_return;
    auto r = co_await l->send_link_opener(std::move(peer));
    std::lock_guard g(out->mu);
    out->value = std::move(r);
  }(b->link, a_id, slot));
  auto outcome = [&] {
    std::lock_guard g(slot->mu);
    return Outcome(slot->value ? Outcome(slot->value->has_value() ? Result<std::string>(**slot->value)
                                                                  : Result<std::string>(std::unexpected(slot->value->error())))
                               : std::nullopt);
  };
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return outcome().has_value();
  }));
  auto conn = outcome();
  ASSERT_TRUE(*conn) << conn->error().text;
  EXPECT_EQ(**conn, "A-radio");
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(50);
    return a->link->authenticated_conn_matches("B-radio", b_id) && b->link->authenticated_conn_matches("A-radio", a_id);
  }));
  EXPECT_EQ(a->link->resolve_ble_peer_id("B-radio"), b_id);
  EXPECT_EQ(logs.count("link-opener sent"), 0u);
}

// The link is lost while both keep running; the higher-keyed device, which
// leaves the redial to its peer, needs the link back for a transfer and
// dials at once, as the peer's own redial may be under way. However the two
// dials meet (its own lands first, they cross, or its own fails and the
// peer's comes), the transfer's redial is answered with the one link, proven
// both ways, instead of an unproven link the peer's redial never replaces
// or a wait that times out beside a proven link.
TEST_P(BlePairing, AHigherKeyedTransferRedialIsAnsweredWithALinkProvenBothWays) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  ASSERT_TRUE(eventually([&] {
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
  }));
  a->link->reconnect_peer_upsert(id(*b), "B-radio");
  b->link->reconnect_peer_upsert(id(*a), "A-radio");
  const auto power = [&](bool on) { cores.set_power(*a, on); };
  BleCore& lower = a->visible_key < b->visible_key ? *a : *b;
  BleCore& higher = &lower == a ? *b : *a;
  power(false);
  ASSERT_TRUE(eventually([&] { return !a->link->has_live_ble_conn("B-radio") && !b->link->has_live_ble_conn("A-radio"); }));
  power(true);
  qv::testing::LogCapture logs;
  auto redial = std::async(std::launch::async, [&] {
    return higher.session->runtime()->block_on(
        higher.link->ble_transfer_reconnect(std::chrono::milliseconds(30'000), id(lower)));
  });
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return redial.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  }));
  auto conn = redial.get();
  ASSERT_TRUE(conn) << conn.error().text;
  EXPECT_EQ(*conn, lower.address);
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
  }));
  // Settled: the same one link a while later.
  cores.clock().advance(5'000);
  EXPECT_TRUE(b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio"));
}

// A half pairing: one side restarts without the record it never got to write
// (killed just after its confirm) while the other keeps its own. An
// "unknown-peer" answer on a link that has not proven the pairing key proves
// nothing by itself (any nearby radio could send one), so the survivor drops
// its record only once the peer has answered so on three distinct links: then
// once, with one "pair-lost" change and one log line, and it dials no more.
// The two can then pair again. Whichever side kept the record: the one with
// the lower visible key redials at once, the other only after waiting for a
// redial of the peer's that never comes.
void half_pairing_is_dropped_and_the_two_pair_again(BlePairing& t, bool survivor_redials_first) {
  auto& cores = t.cores;
  auto* a = t.a;
  auto* b = t.b;
  auto& la = t.la;
  auto& lb = t.lb;
  const auto id = [&](BleCore& c) { return t.id(c); };
  const auto saved = [&](BleCore& c) { return t.saved(c); };
  const auto hears = [&](BleCore& x, BleCore& y) { return t.hears(x, y); };
  const auto start = [&](BleCore& c, auto& l) { t.start(c, l); };
  ASSERT_NO_FATAL_FAILURE(t.pair_picked());
  ASSERT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
  BleCore& survivor = (a->visible_key < b->visible_key) == survivor_redials_first ? *a : *b;
  BleCore& lost = &survivor == a ? *b : *a;
  auto& survivor_listener = &survivor == a ? la : lb;
  const std::string survivor_id = id(survivor), lost_id = id(lost);
  qv::testing::LogCapture logs;
  cores.reopen(lost, [&] { std::filesystem::remove(lost.dir->path() / "data" / "pairings.bin"); });
  start(lost, &lost == a ? la : lb);
  ASSERT_FALSE(lost.pairing->state()->has_pairing_record(survivor_id));
  const auto pair_lost = [&] {
    return survivor_listener->read([&](auto& l) { return std::ranges::count(l.states, lost_id + ":pair-lost"); });
  };
  // The log line is the drop's last step.
  const auto dropped = [&] { return logs.count("N-strikes crash-loss: LOCAL PairLost downgrade"); };
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return dropped() > 0;
  })) << "the survivor kept its half of the pairing";
  EXPECT_FALSE(survivor.pairing->state()->has_pairing_record(lost_id));
  EXPECT_EQ(pair_lost(), 1);
  EXPECT_EQ(dropped(), 1u);
  EXPECT_FALSE(survivor.link->reconnect_peer_get(lost_id)) << "the survivor still redials the peer";
  auto routing = nearby::session_nearby_routing_if_made(*survivor.session);
  ASSERT_TRUE(routing);
  for (const auto& row : routing->registry().snapshot())
    EXPECT_FALSE(row.device_id == lost_id && row.paired) << "the survivor still lists the peer as paired";
  // They pair again, each holding the other's record.
  // Once the last refused link has ended on both sides.
  ASSERT_TRUE(eventually([&] {
    return hears(lost, survivor) && !lost.link->any_live_link() && !survivor.link->any_live_link();
  }));
  auto pid = lost.pairing->begin_pairing_over_ble(survivor.visible_key);
  ASSERT_TRUE(pid) << pid.error().text;
  auto& lost_listener = &lost == a ? la : lb;
  ASSERT_TRUE(eventually([&] {
    return survivor_listener->read([](auto& l) { return l.sas.size() == 2; }) &&
           lost_listener->read([](auto& l) { return l.sas.size() == 2; });
  }));
  const auto digits = lost_listener->read([](auto& l) { return l.sas.back(); });
  ASSERT_TRUE(lost.pairing->confirm_pairing_sas(*pid, digits));
  ASSERT_TRUE(survivor.pairing->confirm_pairing_sas(*pid, digits));
  EXPECT_TRUE(eventually([&] {
    return survivor.pairing->state()->has_pairing_record(lost_id) && lost.pairing->state()->has_pairing_record(survivor_id);
  }));
  // Ten minutes on, the drop was still the only one.
  for (int i = 0; i < 600; ++i) cores.clock().advance(1'000);
  EXPECT_TRUE(survivor.pairing->state()->has_pairing_record(lost_id));
  EXPECT_EQ(pair_lost(), 1);
  EXPECT_EQ(dropped(), 1u);
}

TEST_P(BlePairing, AHalfPairingKeptByTheLowerVisibleKeyIsDroppedAfterTheThirdRefusedLinkAndTheTwoPairAgain) {
  half_pairing_is_dropped_and_the_two_pair_again(*this, true);
}

TEST_P(BlePairing, AHalfPairingKeptByTheHigherVisibleKeyIsDroppedAfterTheThirdRefusedLinkAndTheTwoPairAgain) {
  half_pairing_is_dropped_and_the_two_pair_again(*this, false);
}

}  // namespace detail_ble_pairing_restart_sim_test
}  // namespace qv::pairing
