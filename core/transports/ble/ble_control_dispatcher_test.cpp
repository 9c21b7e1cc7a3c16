#include "core/transports/ble/ble_control_dispatcher.h"

#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/control/control_codec.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "testing/control_golden.h"
#include "testing/log_capture.h"
#include "testing/source_tree.h"

namespace qv::ble::link_test {
namespace {

struct Dispatch : LinkFixture {
  void SetUp() override {
    LinkFixture::SetUp();
    ASSERT_TRUE(link->start_ble_control("everyone"));
  }
  Status dispatch(const std::string& conn, std::string line) {
    auto d = std::static_pointer_cast<BleControlDispatcher>(link->receivers().dispatcher);
    return runtime->block_on(d->dispatch_ble_control_line(LinkHandoff{conn, conn, std::move(line), link->ble_raw_conn_for(conn)}));
  }
};

// What each plaintext line does on an unproven conn and on an authenticated
// one: the error returned, the message logged, the line written back.
TEST_F(Dispatch, PlaintextLinesOnUnprovenAndAuthenticatedConns) {
  struct Case {
    const char* name;
    bool authenticated;
    bool paired;
    std::string line;
    std::string error;    // empty: the call succeeds
    std::string logged;   // a message the dispatcher logs
    std::string written;  // the type of the line written back, empty: none
  };
  const std::string hello = R"({"type":"session-hello","sessionId":"00","deviceCert":"","ephPub":"","tlsCertFp":"","ephSig":""})";
  const std::vector<Case> cases = {
      {"plaintext hello, authenticated", true, true, hello, "",
       "DROPPING plaintext session-hello on an AUTHENTICATED conn (sealed-required post-VERIFIED — the hello must ride "
       "the control seal)",
       ""},
      {"reconnect-hello from a stranger", false, false, R"({"type":"reconnect-hello"})",
       "reconnect-hello from a peer with no pairing record — sent unknown-peer NACK",
       "reconnect-hello but NO pairing record — replying with the unknown-peer NACK", "unknown-peer"},
      {"reconnect-hello from a paired peer", false, true, R"({"type":"reconnect-hello"})", "",
       "reconnect-hello from a paired peer — record present, ignoring", ""},
      {"pair-state on an unproven conn", false, true, R"({"type":"pair-state","payload":"a3"})", "",
       "DROPPING plaintext pair-state on a conn that did not prove a pairing key", ""},
      {"unknown-peer on an unproven conn", false, true, R"({"type":"unknown-peer","sessionId":""})", "",
       "ignoring unknown-peer (AR-1: the peer has not proven the PAIRING key on this connection — NOT downgrading)", ""},
      {"plaintext quick-share-end", true, true, R"({"type":"quick-share-end","sessionId":"00","reason":"done"})", "",
       "DROPPING a plaintext quick-share-end: this line ends a session AND drops a radio link, so it is accepted only "
       "as a sealed carrier (QSE-1)",
       ""},
      {"not a control line", false, false, "{not json", "", "skipping an undecodable line on a reused conn", ""},
      {"mtu-adv past the router", false, false, R"({"type":"mtu-adv","rxMtu":185})", "",
       "skipping a stale post-session control line on a reused conn", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A link of its own: the links of earlier cases hold their rows.
    const std::string p = "peer" + std::to_string(n++);
    link->ble_on_connected(p, p, false, 185);
    if (c.paired) {
      trust->set_tier(p, wires::PeerTier::Paired);
    }
    if (c.authenticated) link->mark_conn_authenticated(p, p);
    radio->clear_frames();
    qv::testing::LogCapture logs;
    Status s = dispatch(p, c.line);
    EXPECT_EQ(s ? std::string() : s.error().text, c.error);
    EXPECT_EQ(logs.count(c.logged), 1u);
    auto lines = radio->lines(p);
    if (c.written.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], c.written);
    }
  }
}

// A friend dial is answered once per conn and never on an authenticated
// conn; a full queue makes room by letting the conns that are gone leave.
struct FriendDialDispatch : Dispatch {
  void SetUp() override {
    on_friend_dial = [this](LinkHandoff line, std::string, wires::FriendDial) -> boost::asio::awaitable<Status> {
      std::lock_guard l(mu);
      answered.push_back(line.conn_id);
      co_return Status{};
    };
    Dispatch::SetUp();
  }
  std::size_t answered_on(const std::string& conn) {
    std::lock_guard l(mu);
    return static_cast<std::size_t>(std::count(answered.begin(), answered.end(), conn));
  }
  std::vector<std::string> answered;
};

TEST_F(FriendDialDispatch, OneAnswerPerConnAndAtMostAHundredLiveConns) {
  const std::string dial =
      R"({"type":"friend-dial","sessionId":"00112233445566778899aabbccddeeff","tag":"0011223344556677"})";
  for (int i = 0; i < 100; ++i) {
    const std::string p = "c" + std::to_string(i);
    link->ble_on_connected(p, p, false, 185);
    ASSERT_TRUE(dispatch(p, dial));
  }
  EXPECT_EQ(answered_on("c0"), 1u);
  qv::testing::LogCapture logs;
  ASSERT_TRUE(dispatch("c0", dial));
  EXPECT_EQ(answered_on("c0"), 1u);
  EXPECT_EQ(logs.count("ignoring a second friend-dial on conn c0 (one per connection)"), 1u);

  // The link holds a few links at a time, so most of the hundred conns are
  // not live: they leave the queue for the next one.
  link->ble_on_connected("late", "late", false, 185);
  ASSERT_TRUE(dispatch("late", dial));
  EXPECT_EQ(answered_on("late"), 1u);
  ASSERT_TRUE(dispatch("c1", dial));
  EXPECT_EQ(answered_on("c1"), 1u);

  link->ble_on_connected("proven", "proven", false, 185);
  link->mark_conn_authenticated("proven", "proven");
  ASSERT_TRUE(dispatch("proven", dial));
  EXPECT_EQ(answered_on("proven"), 0u);
  EXPECT_EQ(logs.count("DROPPING friend-dial pre-hello on an AUTHENTICATED conn (the peer on this conn is already "
                       "established)"),
            1u);
}

// A seal that "opens" a frame by handing its bytes back, under the key kind
// the case names, or refuses it.
struct PassThroughSeal final : ControlSealPort {
  std::optional<OpenRefusal> refuse;
  KeyKind kind = KeyKind::Pairing;
  std::array<std::uint8_t, 16> lane{};
  std::expected<std::string, Refusal> seal_for_peer(std::string_view, std::string_view,
                                                    const wires::ControlMessage&) override {
    return std::unexpected(Refusal::NoMaterial);
  }
  std::expected<Opened, OpenRefusal> open_from_peer(std::string_view, crypto::ByteView frame) override {
    if (refuse) return std::unexpected(*refuse);
    return Opened{kind, lane, crypto::Bytes(frame.begin(), frame.end())};
  }
};

struct SealedDispatch : Dispatch {
  void SetUp() override {
    seal = sealer;
    on_pair_state = [this](std::string_view conn, std::string_view peer, std::string_view payload) {
      std::lock_guard l(mu);
      served.push_back(std::string(conn) + " " + std::string(peer) + " " + std::string(payload));
    };
    on_friend_ask = [this](std::string_view, std::string_view peer, wires::FriendAsk ask) {
      std::lock_guard l(mu);
      asks.push_back(std::string(peer) + " " + ask.account_id);
    };
    on_mesh_notice = [this](std::string_view, std::string_view peer, bool, wires::ControlMessage notice) {
      std::lock_guard l(mu);
      notices.push_back(std::string(peer) + " " + std::string(wires::control_message_type_name(notice)));
    };
    on_offer_line = [this](std::string_view, std::string_view peer, bool cert_link,
                           std::optional<std::string> friend_account, wires::ControlMessage line) {
      std::lock_guard l(mu);
      offer_lines.push_back(std::string(peer) + " " + std::string(wires::control_message_type_name(line)) +
                            (cert_link ? " cert" : " pairing") + (friend_account ? " friend " + *friend_account : ""));
    };
    make();
    ASSERT_TRUE(link->start_ble_control("everyone"));
  }
  static std::string carrier(std::string_view inner) {
    return R"({"type":"sealed","frame":")" + crypto::base64url_encode(crypto::as_bytes(inner)) + R"("})";
  }
  std::shared_ptr<PassThroughSeal> sealer = std::make_shared<PassThroughSeal>();
  std::vector<std::string> served;  // pair-state payloads handed on, "conn peer payload"
  std::vector<std::string> notices;  // mesh notices handed on, "peer kind"
  std::vector<std::string> asks;     // friend asks handed on, "peer account"
  std::vector<std::string> offer_lines;  // "peer kind cert|pairing [friend account]"
};

// What a sealed carrier does, by how it opens, under which key, on which conn.
TEST_F(SealedDispatch, CarriersAreOpenedHeldToTheirKeyAndServed) {
  using Kind = ControlSealPort::KeyKind;
  using Refusal = ControlSealPort::OpenRefusal;
  struct Case {
    const char* name;
    bool authenticated;
    std::optional<Refusal> refuse;
    Kind kind;
    std::string line;
    std::string error;   // empty: the call succeeds
    std::string logged;  // empty: nothing checked
    bool served;         // the pair-state payload reached the pair-state service
  };
  const std::string hello = R"({"type":"session-hello","sessionId":"00","deviceCert":"","ephPub":"","tlsCertFp":"","ephSig":""})";
  const std::string pair_state = R"({"type":"pair-state","payload":"a3"})";
  const std::vector<Case> cases = {
      {"padded frame", true, {}, Kind::Pairing, R"({"type":"sealed","frame":"AA=="})", "",
       "dropping a sealed carrier: the frame is not valid base64", false},
      {"no key", true, Refusal::NoKey, Kind::Pairing, carrier(pair_state), "",
       "dropping a sealed control line: no key this device holds for the peer opens it (unauthenticated/unbridged, "
       "or sealed under a key we do not have)",
       false},
      {"replayed", true, Refusal::OpenFailed, Kind::Pairing, carrier(pair_state), "",
       "dropping a sealed control line: open failed (replay/reflection/tamper)", false},
      {"not utf-8", true, {}, Kind::Pairing, carrier("\xff"), "sealed control line not utf-8: invalid byte at offset 0",
       "", false},
      {"undecodable inside", true, {}, Kind::Pairing, carrier("{nope"), "", "skipping an undecodable sealed inner line",
       false},
      {"quick-share lane, pair-state", true, {}, Kind::QuickShare, carrier(pair_state), "",
       "dropping a sealed control line: the record-free Quick Share lane may carry quick-share-end and nothing else",
       false},
      {"cert link, session-hello", true, {}, Kind::CertLink, carrier(hello), "",
       "dropping a sealed control line: a cert-KEX link key proves an ACCOUNT identity, not a pairing key, so it may "
       "carry only the offer/receipt and mesh notices",
       false},
      {"pairing key, roster-sync", true, {}, Kind::Pairing, carrier(R"({"type":"seed-epoch","epoch":{"value":1,"rev":1,"ts":1,"writer":")" + std::string(64, 'a') + R"("}})"), "",
       "dropping a sealed same-account mesh notice that did not ride a cert link", false},
      {"hello on a bridged conn", false, {}, Kind::Pairing, carrier(hello), "",
       "dropping a sealed session-hello on a non-authenticated (bridged-only) conn", false},
      {"hello on an authenticated conn", true, {}, Kind::Pairing, carrier(hello), "", "sealed session-hello received",
       false},
      {"sealed pair-state", true, {}, Kind::Pairing, carrier(pair_state), "", "", true},
      {"sealed pair-state, unproven conn", false, {}, Kind::Pairing, carrier(pair_state), "", "", true},
      {"plaintext pair-state, proven conn", true, {}, Kind::Pairing, pair_state, "", "", true},
      {"plaintext pair-state, unproven conn", false, {}, Kind::Pairing, pair_state, "",
       "DROPPING plaintext pair-state on a conn that did not prove a pairing key", false},
      {"another kind", true, {}, Kind::Pairing, carrier(R"({"type":"link-ping"})"), "",
       "skipping a sealed non-hello first line", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "peer" + std::to_string(n++);
    link->ble_on_connected(p, p, false, 185);
    trust->set_tier(p, wires::PeerTier::Paired);
    if (c.authenticated) link->mark_conn_authenticated(p, p);
    sealer->refuse = c.refuse;
    sealer->kind = c.kind;
    served.clear();
    qv::testing::LogCapture logs;
    Status s = dispatch(p, c.line);
    EXPECT_EQ(s ? std::string() : s.error().text, c.error);
    if (!c.logged.empty()) EXPECT_EQ(logs.count(c.logged), 1u);
    std::lock_guard l(mu);
    EXPECT_EQ(served, c.served ? std::vector<std::string>{p + " " + p + " a3"} : std::vector<std::string>{});
  }
}

// A friend ask names an account and a device: it is served only from a
// conn that proved the peer's pairing key, plain or sealed under that key.
TEST_F(SealedDispatch, AFriendAskIsServedOnlyFromAConnThatProvedThePairingKey) {
  using Kind = ControlSealPort::KeyKind;
  struct Case {
    const char* name;
    bool authenticated;
    Kind kind;
    bool sealed;
    bool served;
  };
  const Case cases[] = {
      {"plain, proven conn", true, Kind::Pairing, false, true},
      {"plain, unproven conn", false, Kind::Pairing, false, false},
      {"sealed under the pairing key, proven conn", true, Kind::Pairing, true, true},
      {"sealed under the pairing key, unproven conn", false, Kind::Pairing, true, false},
      {"sealed under a cert link's key", true, Kind::CertLink, true, false},
      {"sealed on the quick-share lane", true, Kind::QuickShare, true, false},
  };
  const std::string account(64, 'a');
  const std::string ask = R"({"type":"friend-ask","kind":"ask","handle":"alpha","accountId":")" + account + R"("})";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "asker" + std::to_string(n++);
    link->ble_on_connected(p, p, false, 185);
    trust->set_tier(p, wires::PeerTier::Paired);
    if (c.authenticated) link->mark_conn_authenticated(p, p);
    sealer->kind = c.kind;
    {
      std::lock_guard l(mu);
      asks.clear();
    }
    (void)dispatch(p, c.sealed ? carrier(ask) : ask);
    std::lock_guard l(mu);
    EXPECT_EQ(asks, c.served ? std::vector<std::string>{p + " " + account} : std::vector<std::string>{});
  }
}

// An offer or its answer names accounts and devices: it is handed on only
// sealed, from a conn authenticated as the very device, with the kind of
// key that opened it and the friend whose dial proved the conn.
TEST_F(SealedDispatch, OfferLinesAreHandedOnOnlyFromAConnAuthenticatedAsTheirDevice) {
  using Kind = ControlSealPort::KeyKind;
  struct Case {
    const char* name;
    bool authenticated;
    std::optional<std::string> friend_account;
    Kind kind;
    bool sealed;
    std::string line;
    std::string handed;  // after the peer; empty: dropped
  };
  const std::string offer =
      R"({"type":"transfer-offer","offerId":"o1","fromAccount":"acc","totalSize":3,"sealedPayload":"AA","delegated":false})";
  const std::string answer = R"({"type":"transfer-offer-respond","offerId":"o1","status":"accepted"})";
  const std::string friend_account(64, 'f');
  const std::vector<Case> cases = {
      {"offer, sibling's cert link", true, {}, Kind::CertLink, true, offer, "transfer-offer cert"},
      {"answer, sibling's cert link", true, {}, Kind::CertLink, true, answer, "transfer-offer-respond cert"},
      {"offer, a friend's dial", true, friend_account, Kind::CertLink, true, offer,
       "transfer-offer cert friend " + friend_account},
      {"offer, pairing key", true, {}, Kind::Pairing, true, offer, "transfer-offer pairing"},
      {"offer, unproven conn", false, {}, Kind::CertLink, true, offer, ""},
      {"answer, unproven conn", false, {}, Kind::Pairing, true, answer, ""},
      {"offer in the clear", true, {}, Kind::CertLink, false, offer, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "offerer" + std::to_string(n++);
    link->ble_on_connected(p, p, false, 185);
    trust->set_tier(p, wires::PeerTier::Paired);
    if (c.authenticated) link->mark_conn_authenticated(p, p, c.friend_account);
    sealer->kind = c.kind;
    {
      std::lock_guard l(mu);
      offer_lines.clear();
    }
    (void)dispatch(p, c.sealed ? carrier(c.line) : c.line);
    std::lock_guard l(mu);
    EXPECT_EQ(offer_lines, c.handed.empty() ? std::vector<std::string>{} : std::vector<std::string>{p + " " + c.handed});
  }
}

// A device this account's rotation chain removed still holds a cert link's
// key: nothing it seals under it is served, the account notices least of
// all. A sibling the chain kept is served as before.
TEST_F(SealedDispatch, ACertLinkCarrierFromADeviceTheRotationChainRemovedIsDropped) {
  constexpr const char* kDropped = "dropping a sealed control line from a device our rotation chain removed";
  sealer->kind = ControlSealPort::KeyKind::CertLink;
  const std::string sync = R"({"type":"seed-epoch","epoch":{"value":1,"rev":1,"ts":1,"writer":")" + std::string(64, 'a') + R"("}})";
  int n = 0;
  for (const bool rotated_out : {true, false}) {
    SCOPED_TRACE(rotated_out ? "rotated out" : "kept");
    const std::string p = "sib" + std::to_string(n++);
    link->ble_on_connected(p, p, false, 185);
    trust->set_tier(p, wires::PeerTier::SameAccount);
    link->mark_conn_authenticated(p, p);
    if (rotated_out) trust->remove_by_rotation(p);
    {
      std::lock_guard l(mu);
      notices.clear();
    }
    qv::testing::LogCapture logs;
    ASSERT_TRUE(dispatch(p, carrier(sync)));
    EXPECT_EQ(logs.count(kDropped), rotated_out ? 1u : 0u);
    std::lock_guard l(mu);
    EXPECT_EQ(notices, rotated_out ? std::vector<std::string>{} : std::vector<std::string>{p + " seed-epoch"});
  }
}

// The first line of the control-line golden file whose message has the
// kind, as the wire carries it.
std::string golden_line_of(std::string_view kind) {
  std::ifstream in(qv::testing::source_tree_path(qv::testing::kControlGoldenFile));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rows = qv::testing::parse_golden_rows(text);
  if (!rows) return {};
  for (const auto& row : *rows) {
    if (row.expect_error) continue;
    auto m = wires::decode_control_line(row.input);
    if (m && wires::control_message_type_name(*m) == kind) return row.input;
  }
  return {};
}

// A wire a friend's dial proved carries none of the verbs only this
// account's devices exchange, in the clear or sealed under the cert link's
// key; a paired wire, and a friend's wire another proof took over, are not
// held to it.
TEST_F(SealedDispatch, SameAccountVerbsAreRefusedOnAWireAFriendProved) {
  using Kind = ControlSealPort::KeyKind;
  enum class Wire { Friend, Paired, FriendThenPaired };
  struct Case {
    std::string_view kind;
    bool plain_refused;   // on the friend's wire, in the clear
    bool sealed_refused;  // on the friend's wire, sealed under the cert link's key
  };
  const std::vector<Case> cases = {
      {"roster-sync", true, true},
      {"profile-sync", true, true},
      {"seed-epoch", true, true},
      {"account-rotate", true, true},
      // A cert link's key carries no clipboard verb at all: dropped before
      // the scope is asked.
      {"clipboard-update", true, false},
      {"clipboard-hello", true, false},
      {"clipboard-fetch", true, false},
      {"clipboard-pull", true, false},
      {"clipboard-pull-reply", true, false},
      {"transfer-offer", false, false},
      {"transfer-seen", false, false},
      {"link-state", false, false},
      {"link-ping", false, false},
  };
  const std::string account(64, 'f');
  sealer->kind = Kind::CertLink;
  int n = 0;
  for (const Wire wire : {Wire::Friend, Wire::Paired, Wire::FriendThenPaired}) {
    for (const auto& c : cases) {
      for (const bool sealed : {false, true}) {
        SCOPED_TRACE(std::string(c.kind) + (sealed ? " sealed" : " plain") + " on wire " +
                     std::to_string(static_cast<int>(wire)));
        const std::string line = golden_line_of(c.kind);
        ASSERT_FALSE(line.empty());
        const std::string p = "peer" + std::to_string(n++);
        link->ble_on_connected(p, p, false, 185);
        if (wire == Wire::Paired) {
          link->mark_conn_authenticated(p, p);
        } else {
          link->mark_conn_authenticated(p, p, account);
          if (wire == Wire::FriendThenPaired) link->mark_conn_authenticated(p, p);
        }
        const bool refused = wire == Wire::Friend && (sealed ? c.sealed_refused : c.plain_refused);
        qv::testing::LogCapture logs;
        Status s = dispatch(p, sealed ? carrier(line) : line);
        EXPECT_EQ(!s && s.error().kind == ErrorKind::VerificationFailed &&
                      s.error().text == std::string(c.kind) +
                                            " is a same-account verb and this wire was authenticated by a pinned friend",
                  refused)
            << (s ? std::string("ok") : s.error().text);
        EXPECT_EQ(logs.count("refusing a same-account control verb on a FRIEND-authenticated BLE wire"),
                  refused ? 1u : 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qv::ble::link_test
