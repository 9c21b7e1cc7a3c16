#include "core/transports/ble/ble_control_dispatcher.h"

#include <nlohmann/json.hpp>

#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "testing/log_capture.h"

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

// Pair-state lines reach the session's handler only from a conn that proved
// the pairing key, or inside a carrier the peer's seal context opens.
struct PairStateDispatch : Dispatch {
  void SetUp() override {
    on_pair_state = [this](std::string_view conn, std::string_view peer, std::string_view payload) {
      std::lock_guard l(mu);
      handed.push_back(std::string(conn) + "|" + std::string(peer) + "|" + std::string(payload));
    };
    // The stand-in seal "opens" a frame that names its inner line in clear.
    open_sealed = [](std::string_view, std::string_view, const wires::ControlMessage& m)
        -> std::expected<wires::ControlMessage, BleLinkDeps::SealedRefusal> {
      const auto& frame = std::get<wires::Sealed>(m).payload.frame;
      if (frame == "pair-state") return wires::ControlMessage(wires::PairState{{"a4"}});
      if (frame == "link-ping") return wires::ControlMessage(wires::LinkPing{});
      if (frame == "replayed") return std::unexpected(BleLinkDeps::SealedRefusal::OpenFailed);
      return std::unexpected(BleLinkDeps::SealedRefusal::NoKey);
    };
    Dispatch::SetUp();
  }
  std::vector<std::string> handed;
};

TEST_F(PairStateDispatch, OnlyAProvenConnOrAnOpenedCarrierReachesThePairState) {
  struct Case {
    const char* name;
    bool authenticated;
    std::string line;
    std::string handed;  // what the handler got, empty: nothing
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"plain, authenticated", true, R"({"type":"pair-state","payload":"a3"})", "a3", ""},
      {"plain, unproven", false, R"({"type":"pair-state","payload":"a3"})", "",
       "DROPPING plaintext pair-state on a conn that did not prove a pairing key"},
      {"sealed, opens", false, R"({"type":"sealed","frame":"pair-state"})", "a4", ""},
      {"sealed, no key opens it", true, R"({"type":"sealed","frame":"junk"})", "",
       "dropping a sealed control line: no key this device holds for the peer opens it (unauthenticated/unbridged, "
       "or sealed under a key we do not have)"},
      {"sealed, another kind inside", true, R"({"type":"sealed","frame":"link-ping"})", "",
       "skipping a sealed non-hello first line"},
      {"sealed, fails its checks", true, R"({"type":"sealed","frame":"replayed"})", "",
       "dropping a sealed control line: open failed (replay/reflection/tamper)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = "ps" + std::to_string(n++);
    link->ble_on_connected(p, p, false, 185);
    trust->set_tier(p, wires::PeerTier::Paired);
    if (c.authenticated) link->mark_conn_authenticated(p, p);
    {
      std::lock_guard l(mu);
      handed.clear();
    }
    qv::testing::LogCapture logs;
    EXPECT_TRUE(dispatch(p, c.line));
    std::lock_guard l(mu);
    EXPECT_EQ(handed, c.handed.empty() ? std::vector<std::string>{} : std::vector<std::string>{p + "|" + p + "|" + c.handed});
    if (!c.logged.empty()) EXPECT_EQ(logs.count(c.logged), 1u);
  }
}

}  // namespace
}  // namespace qv::ble::link_test
