// Two cores pairing over the simulated medium: the device that picked the
// other from its BLE sightings dials it, both show the same six digits, and
// both confirming pairs them. Every scenario runs once with each radio: the
// direct simulated one and the radio actor over the GATT-level simulation.
#include <gtest/gtest.h>

#include "core/session/nearby_pairing/ble_pairing_sim_fixture_internal.h"

namespace qv::pairing {
namespace detail_ble_pairing_sim_test {

using ble_pairing_sim::BlePairing;
using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;
using ::qv::testing::SafePairingListener;


INSTANTIATE_TEST_SUITE_P(Radios, BlePairing, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor), ::qv::testing::CoreRadioName{});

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





// What the nearby service reads of the link through the core's host, and
// the stranded mark: only a proven link moves, and it says so once.
TEST_P(BlePairing, TheCoreHostReadsTheAuthenticatedLinkAndMarksItStranded) {
  ASSERT_NO_FATAL_FAILURE(pair_restart_and_redial());
  const std::string b_id = id(*b);
  nearby::CoreNearbyHost host(a->session);
  EXPECT_TRUE(host.has_pairing_record(b_id));
  EXPECT_FALSE(host.has_pairing_record(std::string(64, 'e')));
  EXPECT_EQ(host.lookup_ble_handle(b_id), "B-radio");
  EXPECT_TRUE(host.has_live_ble_link(b_id));
  // The pairing's own post-pairing session serves this conn: not a sibling's link.
  EXPECT_FALSE(host.authenticated_ble_peer_for("B-radio", b_id));
  EXPECT_FALSE(host.authenticated_ble_peer_for("C-radio", b_id));
  auto wire = host.ble_transfer_reconnect_sync(b_id);
  ASSERT_TRUE(wire) << wire.error().text;
  EXPECT_TRUE(*wire);

  qv::testing::LogCapture logs;
  const char* moved = "this BLE link went silent under an exchange — the next send re-dials it";
  ASSERT_EQ(a->link->role_state_of(b_id), 2);
  host.mark_exchange_stranded(b_id);
  EXPECT_EQ(a->link->role_state_of(b_id), 3);
  EXPECT_EQ(logs.count(moved), 1u);
  host.mark_exchange_stranded(b_id);  // no longer proven: nothing moves, nothing logged
  host.mark_exchange_stranded(std::string(64, 'e'));
  EXPECT_EQ(a->link->role_state_of(b_id), 3);
  EXPECT_EQ(logs.count(moved), 1u);

  // Cert-link keys exist only once a certificate exchange stored them, and
  // stand only for a BLE anchor.
  EXPECT_FALSE(host.cert_link_keys(b_id, nearby::kAnchorClassBle));
  auto services = pair_state::session_pair_state(*a->session);
  ASSERT_TRUE(services);
  control::CertLinkKeys stored;
  crypto::ByteArray<32> secret{};
  secret.fill(9);
  stored.link_secret = crypto::SecretBytes::copy_of(secret);
  stored.peer_key.fill(3);
  (*services)->control->store_cert_link_keys(b_id, std::move(stored));
  auto keys = host.cert_link_keys(b_id, nearby::kAnchorClassBle);
  ASSERT_TRUE(keys);
  crypto::Ed25519PublicKey expected{};
  expected.fill(3);
  EXPECT_EQ(keys->peer_device_key, expected);
  EXPECT_EQ(keys->link_secret.size(), 32u);
  EXPECT_FALSE(host.cert_link_keys(b_id, nearby::kAnchorClassLan));
}

// Two devices of one account: A dials B's sighted address, the link is taken
// as B's and the certificate exchange proves it; with the keys it left
// forgotten, the ladder opens the BLE anchor but cannot key the send there
// and falls through to the next rung.
TEST_P(BlePairing, WithoutCertLinkKeysAnOwnDeviceSendFallsThroughTheBleAnchor) {
  crypto::ByteArray<32> seed;
  seed.fill(0x41);
  ASSERT_TRUE(qv::testing::install_test_account(a->session->identity_context(), seed, "alpha"));
  ASSERT_TRUE(qv::testing::enroll_test_device(a->session->identity_context(), b->session->identity_context(), "beta"));
  cores.reopen(*a);
  cores.reopen(*b);
  start(*a, la);
  start(*b, lb);
  for (auto [to, whom] : {std::pair{a, b}, std::pair{b, a}}) {
    auto cert = whom->session->identity().current_self_cert();
    ASSERT_TRUE(cert && to->session->roster());
    ASSERT_TRUE(to->session->roster()->add_cert(*cert, 1, 1'700'000'000'000).value_or(false));
  }
  const std::string b_id = id(*b);
  auto host = std::make_shared<nearby::CoreNearbyHost>(a->session);
  ASSERT_EQ(host->classify_device(b_id).value_or(nearby::kDeviceClassOther), nearby::kDeviceClassOwn);
  ASSERT_TRUE(eventually([&] {
    for (const auto& s : a->sightings())
      if (s.peer_key == "B-radio") return true;
    return false;
  }));
  EXPECT_EQ(nearby::rung_unavailable_reason(*host, std::string(64, 'e'), nearby::AnchorRung::Ble),
            "BLE: no pairing record for this peer");
  auto services = pair_state::session_pair_state(*a->session);
  ASSERT_TRUE(services);
  // Dialled as the sighting's nudge dials it: the address is B's.
  a->link->reconnect_dialed_note(b_id, "B-radio");
  ASSERT_TRUE(a->link->ble_dial_peer("B-radio", false));
  ASSERT_TRUE(eventually([&] {
    auto handle = a->link->lookup_ble_handle(b_id);
    return handle && host->authenticated_ble_peer_for(*handle, b_id) && host->cert_link_keys(b_id, nearby::kAnchorClassBle);
  }));
  (*services)->control->forget_cert_link_keys(b_id);

  const auto file = a->dir->path() / "note.txt";
  {
    std::ofstream(file) << "hello";
  }
  auto files = sessions::describe_send_files({file}, 64 * 1024);
  ASSERT_TRUE(files);
  nearby::OwnDeviceSend send;
  send.peer = b_id;
  send.files = *files;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  qv::testing::LogCapture logs;
  auto sent = nearby::run_nearby_send_ladder(host, send);
  ASSERT_FALSE(sent);
  auto logged = [&](std::string_view text) {
    for (const auto& e : logs.events())
      if (e.message.find(text) != std::string::npos || e.fields.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("send ladder: anchor OPEN — running the candidate exchange over it"));
  EXPECT_TRUE(logged("peer has no cert-KEX responder on this rung"));
  EXPECT_TRUE(logged("control anchor stranded the candidate exchange — falling through to the next rung"));
  EXPECT_TRUE(logged("LAN: ")) << sent.error().text;
}

TEST_P(BlePairing, TheAdoptedLinkIsServedUntilThePeerIsNoLongerPaired) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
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
  ASSERT_NO_FATAL_FAILURE(pair_picked());
  ASSERT_TRUE(eventually([&] { return b->pairing->state()->has_pairing_record(id(*a)); }));
  BleCore& c = third_radio_dials_b();
  auto raw = c.link->ble_raw_conn_for("B-radio");
  ASSERT_TRUE(raw);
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


TEST_P(BlePairing, UnknownPeerAnswersFromThreeUnprovenConnsDowngradeThePairing) {
  ASSERT_NO_FATAL_FAILURE(pair_picked());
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

TEST_P(BlePairing, TheDiscoveryListenerHearsThePeersBeacon) {
  struct Heard final : ble::BleDiscoveryListener {
    std::mutex mu;
    std::vector<std::string> tokens;
    void on_device_found(std::string_view, crypto::ByteView token, std::int32_t) override {
      std::lock_guard l(mu);
      tokens.push_back(crypto::hex_lower(token));
    }
    bool has(const std::string& t) {
      std::lock_guard l(mu);
      return std::find(tokens.begin(), tokens.end(), t) != tokens.end();
    }
  };
  auto heard = std::make_shared<Heard>();
  // Beacons are reported as a scan starts (and when they change).
  ASSERT_TRUE(b->link->stop_ble_control());
  b->link->set_ble_discovery_listener(heard);
  ASSERT_TRUE(b->link->start_ble_control("everyone"));
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(100);
    return heard->has(a->visible_key);
  }));
}

TEST_P(BlePairing, StartRefusals) {
  // No sighting of the token yet.
  EXPECT_EQ(b->pairing->begin_pairing_over_ble("00112233aabbccdd").error().text,
            "BLE device 00112233aabbccdd is not in range (no fresh sighting within 30s); rescan and retry");
  b->pairing->state()->set_pairing_listener(nullptr);
  EXPECT_EQ(b->pairing->begin_pairing_over_ble(a->visible_key).error().text,
            "nearby pairing: set_pairing_listener not called");
}

// A consent budget of 3 s, and sweeps too rare to end the pairing's link first.
struct BlePairingShortBudget : BlePairing {
  static ble::BleTimings short_budget() {
    ble::BleTimings t;
    t.link_ttl_ms = 3'000;
    t.sweep_period_ms = 600'000;
    return t;
  }
  BlePairingShortBudget() : BlePairing(short_budget()) {}
};

INSTANTIATE_TEST_SUITE_P(Radios, BlePairingShortBudget, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

TEST_P(BlePairingShortBudget, APairingOnAReusedConnIsAbandonedAtTheConsentBudget) {
  BleCore& c = third_radio_dials_b();
  auto raw = c.link->ble_raw_conn_for("B-radio");
  ASSERT_TRUE(raw);
  // A device that opens with a link opener, then starts a pairing on the
  // same conn and never goes past its hello.
  auto keys = crypto::generate_ed25519_keypair();
  auto engine = PairingEngine::new_initiator(
      PairingMode::Sas, PairingIdentity{std::move(keys.seed), keys.public_key, {}, "Gamma", "desktop"},
      std::make_shared<SafePairingListener>());
  engine.build_pair_hello();
  const auto hello = engine.take_prepared_hello();
  ASSERT_TRUE(hello);
  qv::testing::LogCapture logs;
  ASSERT_TRUE(c.link->write_line(*raw, R"({"type":"link-opener","claimedDeviceId":")" + std::string(64, 'c') +
                                           R"(","proof":")" + std::string(64, '0') + R"("})"));
  ASSERT_TRUE(c.link->write_line(*raw, wires::pairing::encode_nearby_pairing_message(*hello)));
  ASSERT_TRUE(eventually([&] {
    return logs.count("a pairing-family line arrived on a reused conn — handing it to the pairing pump") == 1;
  }));
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(500);
    return logs.count("abandoning a pairing handshake on a reused conn: no answer within the consent budget") == 1;
  }));
}

}  // namespace detail_ble_pairing_sim_test
}  // namespace qv::pairing
