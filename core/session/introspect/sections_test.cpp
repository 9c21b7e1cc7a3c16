// Each section builder against the exact text it must produce.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"
#include "core/session/introspect/app_update_section.h"
#include "core/session/introspect/ble_wire_section.h"
#include "core/session/introspect/capabilities_section.h"
#include "core/session/introspect/clipboard_section.h"
#include "core/session/introspect/control_ladder_section.h"
#include "core/session/introspect/control_seal_section.h"
#include "core/session/introspect/nearby_pairing_section.h"
#include "core/session/introspect/nearby_session_section.h"
#include "core/session/introspect/pair_state_section.h"

namespace qv::introspect {
namespace detail_sections_test {

using obs::snapshot::compact_json_text;
using obs::snapshot::fingerprint;

const std::string kPeerA = "aaaaaaaaaaaaaaaa1111111111111111aaaaaaaaaaaaaaaa1111111111111111";  // 64
const std::string kPeerB = "bbbbbbbbbbbbbbbb2222222222222222bbbbbbbbbbbbbbbb2222222222222222";
const std::string kSession = "0123456789abcdef0123456789abcdef";  // 32
// Initialised after `kPeerA` because namespace-scope objects in one source file are set up in
// order of definition; moving this line above it would read an unbuilt string. 16 characters is
// the length the sections cut peer ids to.
const std::string kA16 = kPeerA.substr(0, 16);
const std::string kB16 = kPeerB.substr(0, 16);

// Expected texts call the same fingerprint function as the builders, so these tests pin which
// bytes are fingerprinted and where the result appears, not the fingerprint's own format.
std::string fp(const crypto::Bytes& b) { return fingerprint(b); }

TEST(PairStateSection, ShowsOnlyLiveOutboxEntries) {
  using K = OutboxNoticeKind;
  struct Case {
    const char* name;
    PairStateRead read;
    std::string text;
  };
  PairStateRead mixed;
  mixed.outbox_entry_lifetime_ms = 1000;
  // With now at 5000 in the loop below, the ages are 500, exactly 1000 and 0. The middle notice
  // drops out because an age equal to the lifetime is already expired, which leaves "unpair" and
  // "pair-ack" in queue order.
  mixed.outbox = {{kPeerA, {{K::Unpair, 4500}, {K::PairCheck, 4000}, {K::PairAck, 6000}}},  // 500, 1000, after now
                  {kPeerB, {{K::PairCheck, 3000}}}};                                       // only expired
  // Set by hand, since the builder copies this number; it matches the two live notices of the
  // first peer.
  mixed.pending_signals = 2;
  // A peer id shorter than 16 characters passes through uncut, and a peer with zero strikes still
  // gets a row.
  mixed.strikes = {{kPeerB, 3}, {"short", 0}};
  // The comparison is on exact text, so key order matters: nlohmann's default object sorts its
  // keys, whatever order the builder sets them in. The raw strings are closed and reopened around
  // the ids spliced into them.
  const Case cases[] = {
      {"empty", {},
       R"({"name":"pair_state","outbox_peers":[],"outbox_pending_peers":0,"outbox_pending_signals":0,"strike_peers":[]})"},
      {"mixed", mixed,
       R"({"name":"pair_state","outbox_peers":[{"peer":")" + kA16 + R"(","pending_kinds":["unpair","pair-ack"]}],)"
       R"("outbox_pending_peers":1,"outbox_pending_signals":2,"strike_peers":[{"peer":")" + kB16 +
           R"(","strikes":3},{"peer":"short","strikes":0}]})"},
  };
  // The trace adds the case name to a failure message, as the assertion sits in a shared loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compact_json_text(pair_state_section(c.read, 5000)), c.text);
  }
}

TEST(PairStateSection, AnEntryIsLiveWhileYoungerThanTheLifetime) {
  // The lifetime is 1000 in each case. Ages 999 and 1000 straddle the limit, first from a queue
  // time of 0 and then, for 999 again, from 500. Queued at 2000 and read at 10 gives age 0 and
  // stays live, and the largest possible now gives the largest age without wrapping.
  const struct {
    std::uint64_t queued, now;
    bool live;
  } cases[] = {{0, 999, true}, {0, 1000, false}, {500, 1499, true}, {2000, 10, true}, {0, UINT64_MAX, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(outbox_notice_live({OutboxNoticeKind::Unpair, c.queued}, c.now, 1000), c.live)
        << c.queued << " at " << c.now;
  }
}

TEST(NearbyPairingSection, RecordsWithEpochsAndTombstones) {
  NearbyPairingRead two;
  two.inflight_ceremonies = 2;
  // The second record has no epoch but is tombstoned, showing that the two fields are independent.
  two.records = {{kPeerA, 7, false}, {"b", std::nullopt, true}};
  // The default read has no ceremony count, yet the text shows 0: an unreadable count and a true
  // zero look the same in this section.
  const std::pair<NearbyPairingRead, std::string> cases[] = {
      {{}, R"({"completed_records":0,"inflight_ceremonies":0,"name":"nearby_pairing","records":[]})"},
      {two, R"({"completed_records":2,"inflight_ceremonies":2,"name":"nearby_pairing","records":[)"
            R"({"pairing_epoch":7,"peer":")" + kA16 + R"(","tombstoned":false},)"
            R"({"pairing_epoch":null,"peer":"b","tombstoned":true}]})"},
  };
  for (const auto& [read, text] : cases) EXPECT_EQ(compact_json_text(nearby_pairing_section(read)), text);
}

TEST(ControlSealSection, SaltsAsFingerprintsAndBusySessionsWithoutCounters) {
  BootSealSalt boot{};
  // Gives every byte of the salt a different value, starting at 0xA0, so a reordered or shortened
  // salt would not be the same input to the fingerprint.
  for (std::size_t i = 0; i < boot.size(); ++i) boot[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The two salts differ in length, 8 and 32 bytes, so the expected "salt_len" values show that
  // the real length is reported.
  const crypto::Bytes salt1{1, 2, 3, 4, 5, 6, 7, 8};
  const crypto::Bytes salt2(32, 0x5A);
  ControlSealRead read;
  read.seal_salts = {{kPeerA, salt2}};
  // One peer appears under two salts and gets two rows. The first has sent but has no receive
  // mark, which prints as null; the second shows that a send counter of 0 is printed as a number.
  // The third has no counters, so its row carries "state":"busy" and leaves both counter keys out.
  read.peer_sessions = {{kPeerA, salt1, SealSessionCounters{5, std::nullopt}},
                        {kPeerA, salt2, SealSessionCounters{0, 41}},
                        {kPeerB, salt1, std::nullopt}};
  const std::string boot_fp = fingerprint(crypto::ByteView(boot.data(), boot.size()));
  // The boot salt is a separate argument, so its fingerprint and length appear even when the read
  // is empty.
  EXPECT_EQ(compact_json_text(control_seal_section(boot, {})),
            R"({"boot_seal_salt_fingerprint":")" + boot_fp +
                R"(","boot_seal_salt_len":16,"name":"control_seal","peer_sessions":[],"seal_salts":[]})");
  EXPECT_EQ(compact_json_text(control_seal_section(boot, read)),
            R"({"boot_seal_salt_fingerprint":")" + boot_fp + R"(","boot_seal_salt_len":16,"name":"control_seal",)"
            R"("peer_sessions":[)"
            R"({"peer":")" + kA16 + R"(","recv_high_water":null,"salt_fingerprint":")" + fp(salt1) +
                R"(","salt_len":8,"send_counter":5},)"
            R"({"peer":")" + kA16 + R"(","recv_high_water":41,"salt_fingerprint":")" + fp(salt2) +
                R"(","salt_len":32,"send_counter":0},)"
            R"({"peer":")" + kB16 + R"(","salt_fingerprint":")" + fp(salt1) + R"(","salt_len":8,"state":"busy"}],)"
            R"("seal_salts":[{"peer":")" + kA16 + R"(","salt_fingerprint":")" + fp(salt2) + R"(","salt_len":32}]})");
}

TEST(ControlLadderSection, ConnectionsAndOnlyPeersWithLiveWires) {
  using W = ControlWireClass;
  ControlLadderRead read;
  // The first id is 36 characters long and is cut to 16, while "c2" stays whole. An absent peer
  // prints as null, and both connections count towards the total, friend-authenticated or not.
  read.authenticated_conns = {{kSession + "ffff", true, std::nullopt, true}, {"c2", false, kPeerB, false}};
  // The first peer mixes a mirror that is gone with two that exist. Its live classes are gathered
  // across those mirrors into one list, and the Lan wire is left out because it is down. The other
  // two peers end up with no live class and get no row.
  read.peer_mirrors = {
      {kPeerA, {std::nullopt, std::vector<ControlWireRead>{{W::Ble, true}, {W::Lan, false}},
                std::vector<ControlWireRead>{{W::PeerWifi, true}, {W::ServerSignal, true}}}},
      {kPeerB, {std::vector<ControlWireRead>{{W::Lan, false}}}},  // every wire down
      {"gone", {std::nullopt}},                                   // every mirror gone
  };
  EXPECT_EQ(compact_json_text(control_ladder_section({})),
            R"({"authenticated_conn_details":[],"ble_authenticated_conns":0,"name":"control_ladder","peer_mirrors":[]})");
  EXPECT_EQ(compact_json_text(control_ladder_section(read)),
            R"({"authenticated_conn_details":[)"
            R"({"conn_id":"0123456789abcdef","friend_authenticated":true,"peer":null,"post_pairing_listener_armed":true},)"
            R"({"conn_id":"c2","friend_authenticated":false,"peer":")" + kB16 +
                R"(","post_pairing_listener_armed":false}],)"
            R"("ble_authenticated_conns":2,"name":"control_ladder","peer_mirrors":[)"
            R"({"live_wire_classes":["Ble","PeerWifi","ServerSignal"],"peer":")" + kA16 + R"("}]})");
}

TEST(BleWireSection, ConnectionsWithSealHalfFingerprintsAndTheReconnectSet) {
  const crypto::Bytes half(32, 0x33);
  BleWireRead no_router;
  no_router.reconnect_peers = {{kPeerA, 3, false, true}};
  // Copied before the connections are added, so both reads share the same reconnect set and differ
  // only in `live_conns`.
  BleWireRead running = no_router;
  running.live_conns = {{kSession, 185, half, kPeerB}, {"k2", 23, std::nullopt, std::nullopt}};
  // Holds the shared tail of both expected texts. It can close the whole object because
  // "reconnect_peers" sorts after the other keys.
  const std::string reconnect =
      R"("reconnect_peers":[{"attempts":3,"connected":false,"dialing":true,"peer":")" + kA16 + R"("}]})";
  EXPECT_EQ(compact_json_text(ble_wire_section(no_router)), R"({"live_conns":[],"name":"ble_wire",)" + reconnect);
  EXPECT_EQ(compact_json_text(ble_wire_section(running)),
            R"({"live_conns":[{"ble_peer_seal_half":")" + fp(half) +
                R"(","conn_id":"0123456789abcdef","negotiated_mtu":185,"peer":")" + kB16 + R"("},)"
                R"({"ble_peer_seal_half":null,"conn_id":"k2","negotiated_mtu":23,"peer":null}],"name":"ble_wire",)" +
                reconnect);
}

TEST(NearbySessionSection, SendersFoldTheirStateAndPeerTransferSessionsCutToTwelve) {
  NearbySessionRead read;
  // States 0, 3 and 4 sit on the edges of the three folded names. The last sender has no state
  // read, so its row is "busy" and carries no rung.
  read.send_sessions = {{kSession, SenderStateRead{0, "lan"}},
                        {"s2", SenderStateRead{3, "webrtc"}},
                        {"s3", SenderStateRead{4, "ble"}},
                        {"s4", std::nullopt}};
  read.receive_sessions = {{kSession, 2, 1}};
  read.outbound_negotiating = {kSession};
  PeerTransferRowsRead rows;
  // This session id is the same 32-character one used in the lists above, but here it is cut to 12
  // characters, where the other lists show 16.
  rows.push_back({{kPeerA, sm::PeerTransferRole::Receiver, kSession}, {sm::PeerTransferState::Active, 1234, {}}});
  // An empty session id must come out as null, not as an empty string, and the -5 checks that the
  // time is printed as a signed number.
  rows.push_back({{"p", sm::PeerTransferRole::Sender, ""}, {sm::PeerTransferState::DecidingPath, -5, {}}});
  // An id shorter than 12 characters is left as it is.
  rows.push_back({{"p", sm::PeerTransferRole::Sender, "~7"}, {sm::PeerTransferState::AwaitingConsent, 0, {}}});
  EXPECT_EQ(compact_json_text(nearby_session_section({}, {})),
            R"({"name":"nearby_session","outbound_negotiating":[],"peer_transfers":[],"receive_sessions":[],)"
            R"("send_sessions":[]})");
  EXPECT_EQ(compact_json_text(nearby_session_section(read, rows)),
            R"({"name":"nearby_session","outbound_negotiating":["0123456789abcdef"],"peer_transfers":[)"
            R"({"peer":")" + kA16 + R"(","phase":"Active","role":"Receiver","session_id":"0123456789ab","since_ms":1234},)"
            R"({"peer":"p","phase":"DecidingPath","role":"Sender","session_id":null,"since_ms":-5},)"
            R"({"peer":"p","phase":"AwaitingConsent","role":"Sender","session_id":"~7","since_ms":0}],)"
            R"("receive_sessions":[{"completed_files":2,"failed_files":1,"session_id":"0123456789abcdef"}],)"
            R"("send_sessions":[{"rung":"lan","session_id":"0123456789abcdef","state":"negotiating"},)"
            R"({"rung":"webrtc","session_id":"s2","state":"transferring"},)"
            R"({"rung":"ble","session_id":"s3","state":"ended"},)"
            R"({"session_id":"s4","state":"busy"}]})");
}

TEST(NearbySessionSection, SenderStatesFold) {
  // The array index is the state number, so the table and the loop bound of 8 have to change
  // together.
  const char* expected[] = {"negotiating", "transferring", "transferring", "transferring",
                            "ended",       "ended",        "ended",        "ended"};
  // The cast makes a failure print the state as a number; streaming a `std::uint8_t` directly
  // would print it as a character.
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_EQ(fold_sender_state(s), expected[s]) << int(s);
}

TEST(ClipboardSection, CountAndFlag) {
  EXPECT_EQ(compact_json_text(clipboard_section({})),
            R"({"applied_clips":0,"clipboard_enabled":false,"name":"clipboard"})");
  // The largest 64-bit count must print digit for digit, which would fail if it passed through a
  // signed integer or a double on the way.
  EXPECT_EQ(compact_json_text(clipboard_section({UINT64_MAX, true})),
            R"({"applied_clips":18446744073709551615,"clipboard_enabled":true,"name":"clipboard"})");
}

TEST(AppUpdateValue, BusyOrThePolicysFourValues) {
  struct Case {
    AppUpdateRead read;
    std::string text;
  };
  // A fixed clock makes the ages exact: a fetch 61,999 ms ago shows as 61 because part seconds are
  // dropped, a fetch 5 ms in the future shows as 0, and a fetch at this very instant shows as 0,
  // not null.
  const std::uint64_t now = 100'000;
  // The busy case also sets a verdict, to show that busy replaces the whole value with a bare
  // string. The default read keeps its keys and prints null for the missing build and fetch time.
  const Case cases[] = {
      {{.busy = true, .kind = UpdateVerdict::Required}, R"("busy")"},
      {{}, R"({"build":null,"kind":"none","last_fetch_age_s":null,"min_build":0})"},
      {{.kind = UpdateVerdict::Required, .min_build = 400, .build = BuildRecord{BuildPlatform::Desktop, 412},
        .last_fetch_ms = now - 61'999},
       R"({"build":"Desktop/412","kind":"required","last_fetch_age_s":61,"min_build":400})"},
      {{.kind = UpdateVerdict::Available, .min_build = 4294967295, .build = BuildRecord{BuildPlatform::Android, 0},
        .last_fetch_ms = now + 5},
       R"({"build":"Android/0","kind":"available","last_fetch_age_s":0,"min_build":4294967295})"},
      {{.build = BuildRecord{BuildPlatform::Ios, 9}, .last_fetch_ms = now},
       R"({"build":"Ios/9","kind":"none","last_fetch_age_s":0,"min_build":0})"},
  };
  // The expected texts have no "name" key, because this function returns a plain value and not a
  // wrapped section.
  for (const auto& c : cases) EXPECT_EQ(compact_json_text(app_update_value(c.read, now)), c.text);
}

TEST(CapabilitiesValue, PeripheralNeedsBothFirstFlagsAndEveryRadioIsPresent) {
  // The note is taken from its constant, so rewording it does not break these texts.
  const std::string note = std::string(obs::snapshot::kCapabilitiesNote);
  struct Case {
    BleRadioCapsRead ble;
    platform::PeerWifiCaps caps;
    RadioStatesRead radios;
    std::string text;
  };
  platform::PeerWifiCaps keeps;
  keeps.host_keeps_sta = true;
  keeps.join_needs_prompt = true;
  keeps.can_host_ap = true;  // not shown
  // In the second case the first two flags are set and the peripheral is reported; in the third
  // the second flag is false, so it is not, even with the last two set. The radio states are
  // listed as ble, wifi-ap, wifi-sta, awdl, while the text has them in sorted key order.
  const Case cases[] = {
      {{}, {}, {},
       R"({"ble_peripheral":false,"host_keeps_sta":false,"join_keeps_sta":false,"join_needs_prompt":false,"note":")" +
           note + R"(","radios":{"awdl":null,"ble":null,"wifi-ap":null,"wifi-sta":null}})"},
      {{std::array<bool, 4>{true, true, false, false}}, keeps,
       {sm::RadioState::Available, sm::RadioState::Off, sm::RadioState::Denied, sm::RadioState::NoApi},
       R"({"ble_peripheral":true,"host_keeps_sta":true,"join_keeps_sta":false,"join_needs_prompt":true,"note":")" +
           note + R"(","radios":{"awdl":"no-api","ble":"available","wifi-ap":"off","wifi-sta":"denied"}})"},
      {{std::array<bool, 4>{true, false, true, true}}, {}, {std::nullopt, std::nullopt, sm::RadioState::Off, std::nullopt},
       R"({"ble_peripheral":false,"host_keeps_sta":false,"join_keeps_sta":false,"join_needs_prompt":false,"note":")" +
           note + R"(","radios":{"awdl":null,"ble":null,"wifi-ap":null,"wifi-sta":"off"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_json_text(capabilities_value(c.ble, c.caps, c.radios)), c.text);
}

TEST(CapabilitiesValue, RadioStatesAreTheTableRowsOrNull) {
  sm::RadioAvailTable table;
  // A table with no rows applied must read as four empty states.
  EXPECT_EQ(read_radio_states(table), RadioStatesRead{});
  // The rows are applied in a different order from the fields of the read, so the result has to
  // follow the radio, not the time of arrival.
  table.apply(sm::Radio::WifiSta, sm::RadioState::Denied, false, 0, sm::kCausePeerWifiLanes);
  table.apply(sm::Radio::Ble, sm::RadioState::Available, false, 0, sm::kCauseBleRadioPhase);
  // The outer parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas would otherwise split this into extra macro arguments.
  EXPECT_EQ(read_radio_states(table),
            (RadioStatesRead{sm::RadioState::Available, std::nullopt, sm::RadioState::Denied, std::nullopt}));
}

}  // namespace detail_sections_test
}  // namespace qv::introspect
