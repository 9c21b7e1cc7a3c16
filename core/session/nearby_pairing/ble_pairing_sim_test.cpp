// Two cores pairing over the simulated medium: the device that picked the
// other from its BLE sightings dials it, both show the same six digits, and
// both confirming pairs them. Every scenario runs once with each radio: the
// direct simulated one and the radio actor over the GATT-level simulation.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "core/platform/runtime/safe_runtime.h"
#include "testing/recording_pairing_listener.h"

namespace qv::pairing {
namespace detail_ble_pairing_sim_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using ::qv::testing::SafePairingListener;

struct BlePairing : ::testing::TestWithParam<CoreRadio> {
  BleCores cores{{}, {}, GetParam()};
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<SafePairingListener> la = std::make_shared<SafePairingListener>();
  std::shared_ptr<SafePairingListener> lb = std::make_shared<SafePairingListener>();

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    start(*a, la);
    start(*b, lb);
  }
  void start(BleCore& c, const std::shared_ptr<SafePairingListener>& l) {
    ASSERT_TRUE(c.pairing);
    c.pairing->state()->set_pairing_listener(l);
    c.pairing->state()->set_visibility_hook([] { return true; });
    ASSERT_TRUE(c.link->start_ble_control("everyone"));
  }
  // `me` lists `other` by its token with a fresh BLE address.
  bool hears(BleCore& me, BleCore& other) {
    auto routing = nearby::session_nearby_routing_if_made(*me.session);
    if (!routing) return false;
    for (const auto& row : routing->registry().snapshot())
      if (row.ble_token == other.visible_key && row.ble_addr) return true;
    return false;
  }
  std::string id(BleCore& c) { return c.link->identity().device_id; }
  static bool saved(BleCore& c) { return std::filesystem::exists(c.dir->path() / "data" / "pairings.bin"); }
  // B picks A; both show their digits.
  std::string start_picked_pairing() {
    EXPECT_TRUE(eventually([&] { return hears(*b, *a); }));
    auto pid = b->pairing->begin_pairing_over_ble(a->visible_key);
    EXPECT_TRUE(pid) << (pid ? "" : pid.error().text);
    EXPECT_TRUE(eventually([&] {
      return la->read([](auto& l) { return l.sas.size() == 1; }) && lb->read([](auto& l) { return l.sas.size() == 1; });
    }));
    return pid.value_or("");
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BlePairing, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         [](const auto& info) { return info.param == CoreRadio::Direct ? "Direct" : "Actor"; });

TEST_P(BlePairing, BothSidesShowTheSameDigitsAndPairAfterBothConfirm) {
  const auto pid = start_picked_pairing();
  const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  ASSERT_EQ(digits.size(), 6u);
  EXPECT_EQ(digits, la->read([](auto& l) { return l.sas.at(0); }));
  // A second start while this pairing runs over the only link is refused.
  EXPECT_EQ(b->pairing->begin_pairing_over_ble(a->visible_key).error().text,
            "a live BLE connection is already active; pairing proceeds over it — do not start a second dial");
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(eventually([&] {
    return a->pairing->state()->has_pairing_record(id(*b)) && b->pairing->state()->has_pairing_record(id(*a));
  }));
  EXPECT_EQ(a->pairing->state()->lookup_pairing_record(id(*b))->pairing_key,
            b->pairing->state()->lookup_pairing_record(id(*a))->pairing_key);
  ASSERT_TRUE(eventually([&] {
    return la->read([](auto& l) { return l.verified.size() == 1; }) && lb->read([](auto& l) { return l.verified.size() == 1; });
  }));
  EXPECT_EQ(lb->read([](auto& l) { return l.verified; }), std::vector<std::string>{id(*a)});
  // Each lists the other as a paired device.
  for (auto [me, other] : {std::pair{a, b}, std::pair{b, a}}) {
    auto routing = nearby::session_nearby_routing_if_made(*me->session);
    ASSERT_TRUE(routing);
    EXPECT_TRUE(eventually([&] {
      for (const auto& row : routing->registry().snapshot())
        if (row.device_id == id(*other) && row.paired) return true;
      return false;
    })) << me->address;
  }
  // The record reaches pairings.bin just after it reaches memory.
  EXPECT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
  // The link now belongs to the peer on both sides.
  EXPECT_TRUE(eventually([&] {
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
  }));
}

TEST_P(BlePairing, AfterARestartTheRedialProvesBothSidesAndTheLinkIsServed) {
  const auto pid = start_picked_pairing();
  const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(eventually([&] {
    return a->pairing->state()->has_pairing_record(id(*b)) && b->pairing->state()->has_pairing_record(id(*a));
  }));
  const std::string a_id = id(*a), b_id = id(*b);
  ASSERT_TRUE(eventually([&] { return saved(*a) && saved(*b); }));
  cores.reopen(*a);
  cores.reopen(*b);
  start(*a, la);
  start(*b, lb);
  ASSERT_TRUE(a->pairing->state()->has_pairing_record(b_id));
  ASSERT_TRUE(b->pairing->state()->has_pairing_record(a_id));
  EXPECT_FALSE(a->link->ble_conn_is_authenticated("B-radio"));
  // Each sights the other; only the device with the lower visible key
  // redials, so no crossing links leave the pair unproven.
  BleCore& dialer = a->visible_key < b->visible_key ? *a : *b;
  BleCore& responder = &dialer == a ? *b : *a;
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return a->link->ble_conn_is_authenticated("B-radio") && b->link->ble_conn_is_authenticated("A-radio");
  }));
  EXPECT_TRUE(a->link->authenticated_conn_matches("B-radio", b_id));
  EXPECT_TRUE(b->link->authenticated_conn_matches("A-radio", a_id));
  // The responder adopted the link: it is its link to the dialer now, served by its listener.
  EXPECT_EQ(responder.link->lookup_ble_handle(id(dialer)), dialer.address);
  EXPECT_TRUE(responder.link->ble_conn_for_handle(dialer.address));
}

TEST_P(BlePairing, TheAdoptedLinkIsServedUntilThePeerIsNoLongerPaired) {
  const auto pid = start_picked_pairing();
  const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(eventually([&] {
    return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio");
  }));
  qv::testing::LogCapture logs;
  auto raw = a->link->ble_raw_conn_for("B-radio");
  ASSERT_TRUE(raw);
  // A plaintext hello on the adopted (authenticated) link is dropped by B.
  ASSERT_TRUE(a->link->write_line(*raw, R"({"type":"session-hello","sessionId":"00112233445566778899aabbccddeeff","deviceCert":"","ephPub":"","tlsCertFp":"","ephSig":""})"));
  ASSERT_TRUE(eventually([&] {
    return logs.count("DROPPING plaintext session-hello on an AUTHENTICATED conn (sealed-required post-VERIFIED — the "
                      "hello must ride the control seal)") == 1;
  }));
  // Once B no longer holds the pairing, its listener stops at the next line.
  auto state = b->pairing->state();
  ASSERT_EQ(state->downgrade_pairing(id(*a), state->record_epoch(id(*a))), DowngradeResult::Removed);
  ASSERT_TRUE(a->link->write_line(*raw, R"({"type":"pause","sessionId":"00112233445566778899aabbccddeeff"})"));
  EXPECT_TRUE(eventually([&] { return logs.count("peer no longer paired — stopping the post-pairing listener") == 1; }));
}

TEST_P(BlePairing, AThirdRadioClaimingAPairedDeviceGetsUnknownPeerAndNothingElse) {
  const auto pid = start_picked_pairing();
  const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(eventually([&] { return b->pairing->state()->has_pairing_record(id(*a)); }));
  BleCore& c = cores.add("C-radio", {}, {.pairing = true});
  start(c, std::make_shared<SafePairingListener>());
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : c.sightings())
      if (s.peer_key == "B-radio") return true;
    return false;
  }));
  ASSERT_TRUE(c.link->ble_dial_peer("B-radio", false));
  ASSERT_TRUE(eventually([&] { return c.link->ble_raw_conn_for("B-radio") && b->link->has_live_ble_conn("C-radio"); }));
  auto raw = c.link->ble_raw_conn_for("B-radio");
  // A's id, a challenge of the right size, a proof it cannot make.
  const std::string line = R"({"type":"reconnect-challenge","challenge":"00112233445566778899aabbccddeeff","claimedDeviceId":")" +
                           id(*a) + R"(","openerProof":")" + std::string(64, '0') + R"("})";
  ASSERT_TRUE(c.link->write_line(*raw, line));
  auto answer = c.session->runtime()->block_on(raw->recv_line());
  ASSERT_TRUE(answer && *answer);
  const std::string text = **answer;
  EXPECT_NE(text.find(R"("type":"unknown-peer")"), std::string::npos) << text;
  EXPECT_FALSE(b->link->ble_conn_is_authenticated("C-radio"));
  EXPECT_NE(b->link->resolve_ble_peer_id("C-radio"), id(*a));
}

TEST_P(BlePairing, AfterARestartALinkOpenerAttributesTheRedialedLink) {
  const auto pid = start_picked_pairing();
  const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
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
  // B re-dials A for a transfer and proves itself over A's offered nonce.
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
  EXPECT_EQ(logs.count("link-opener sent"), 1u);
  EXPECT_TRUE(eventually([&] { return a->link->resolve_ble_peer_id("B-radio") == b_id; }));
  EXPECT_EQ(logs.count("link-opener verified — conn attributed"), 1u);
}

TEST_P(BlePairing, UnknownPeerAnswersFromThreeUnprovenConnsDowngradeThePairing) {
  const auto pid = start_picked_pairing();
  const auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(a->pairing->confirm_pairing_sas(pid, digits));
  ASSERT_TRUE(eventually([&] { return b->pairing->state()->has_pairing_record(id(*a)); }));
  auto host = nearby::session_nearby_host(*b->session);
  ASSERT_TRUE(host->handle_unknown_peer_nack(id(*a), std::nullopt, false));
  for (const char* conn : {"c1", "c1", "c2"}) ASSERT_TRUE(host->handle_unknown_peer_nack(id(*a), conn, false));
  EXPECT_TRUE(b->pairing->state()->has_pairing_record(id(*a)));
  ASSERT_TRUE(host->handle_unknown_peer_nack(id(*a), "c3", false));
  EXPECT_FALSE(b->pairing->state()->has_pairing_record(id(*a)));
  EXPECT_TRUE(b->pairing->state()->is_unpaired_peer(id(*a)));
}

TEST_P(BlePairing, OtherDigitsOnOneSideFailBoth) {
  const auto pid = start_picked_pairing();
  auto digits = lb->read([](auto& l) { return l.sas.at(0); });
  digits[0] = digits[0] == "0" ? "1" : "0";
  ASSERT_TRUE(b->pairing->confirm_pairing_sas(pid, digits));
  EXPECT_EQ(lb->read([](auto& l) { return l.failed; }), std::vector<std::string>{"nearby pairing: SAS mismatch"});
  ASSERT_TRUE(eventually([&] { return la->read([](auto& l) { return !l.failed.empty(); }); }));
  EXPECT_EQ(la->read([](auto& l) { return l.failed.at(0); }), "nearby pairing peer abort: sas-mismatch");
  EXPECT_FALSE(a->pairing->state()->has_pairing_record(id(*b)));
  EXPECT_FALSE(b->pairing->state()->has_pairing_record(id(*a)));
}

TEST_P(BlePairing, AScannedCodeWithoutAnAddressPairsOverBluetoothWithoutDigits) {
  auto shown = a->pairing->get_pairing_qr();
  ASSERT_TRUE(shown) << shown.error().text;
  // The code as a device without a LAN address shows it.
  auto code = *nearby::read_pairing_code(*shown);
  const auto no_addr = nearby::write_pairing_code(code.device_key, code.fingerprint, code.nonce, "", "Alpha", "desktop");
  ASSERT_TRUE(eventually([&] { return hears(*b, *a); }));
  auto pid = b->pairing->begin_pairing_from_qr(no_addr);
  ASSERT_TRUE(pid) << pid.error().text;
  ASSERT_TRUE(eventually([&] {
    return a->pairing->state()->has_pairing_record(id(*b)) && b->pairing->state()->has_pairing_record(id(*a));
  }));
  EXPECT_TRUE(la->read([](auto& l) { return l.sas.empty(); }));
  EXPECT_TRUE(lb->read([](auto& l) { return l.sas.empty(); }));
}

TEST_P(BlePairing, StartRefusals) {
  // No sighting of the token yet.
  EXPECT_EQ(b->pairing->begin_pairing_over_ble("00112233aabbccdd").error().text,
            "BLE device 00112233aabbccdd is not in range (no fresh sighting within 30s); rescan and retry");
  b->pairing->state()->set_pairing_listener(nullptr);
  EXPECT_EQ(b->pairing->begin_pairing_over_ble(a->visible_key).error().text,
            "nearby pairing: set_pairing_listener not called");
}

}  // namespace detail_ble_pairing_sim_test
}  // namespace qv::pairing
