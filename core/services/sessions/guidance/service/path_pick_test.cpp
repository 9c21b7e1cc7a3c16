#include "core/services/sessions/guidance/service/path_pick.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/platform/net_cost/net_cost.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions::guidance {
namespace detail_path_pick_test {

using L = GuidedLane;
using wires::Candidate;

const Candidate kLan{"lan-host", "10.0.0.7:53318"};  // answers the probe
const Candidate kServer{"server-p2p", "srflx"};

class ScriptedWebrtc final : public WebrtcPickHandle {
 public:
  bool forced = false;
  bool relay_only = false;
  std::vector<bool> requests;  // every early relay request, on or off
  bool webrtc_forced() const override { return forced; }
  bool webrtc_relay_only() const override { return relay_only; }
  void request_relay_early(const std::string&, bool on) override { requests.push_back(on); }
  std::optional<Candidate> gathered;  // what the transport found for this device
  boost::asio::awaitable<std::optional<Candidate>> gather_server_candidate() override { co_return gathered; }
};

// The candidate kLan answers; every other address refuses.
boost::asio::awaitable<Result<nearby::ProbeConnection>> fake_dial(ports::SocketEndpoint ep,
                                                                  std::vector<std::string>* dialled) {
  dialled->push_back(nearby::candidate_addr_text(ep));
  if (nearby::candidate_addr_text(ep) != kLan.addr) co_return fail(ErrorKind::Transport, "connection refused");
  co_return std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.lan = true});
}
boost::asio::awaitable<Status> fake_handshake() { co_return Status{}; }

// One pick over a scripted anchor: what the peer wrote is queued before the
// pick starts, the test steps the clock in between.
struct PickRig {
  qv::testing::SteppedClock clock;
  GuidanceRegistry registry;
  std::shared_ptr<qv::testing::FakeControlTransport> anchor;
  std::shared_ptr<ScriptedWebrtc> webrtc = std::make_shared<ScriptedWebrtc>();
  SharedPickCarry carry = new_pick_carry();
  std::shared_ptr<std::vector<GuidedStep>> steps = std::make_shared<std::vector<GuidedStep>>();
  std::vector<std::string> dialled;
  std::optional<Result<PathPickOutcome>> got;
  // Last, so a pick still running when the rig goes is dropped first.
  boost::asio::io_context io;

  explicit PickRig(bool sealed = false)
      : anchor(std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.sealed = sealed, .lan = true})) {}

  std::string id() const { return std::string(32, 'a'); }

  PathPickRequest request(bool server) {
    PathPickRequest r;
    r.session_id.fill(0xaa);
    r.local_candidates = {Candidate{"lan-host", "10.0.0.2:53318"}};
    if (server) r.server_candidate = Candidate{"server-p2p", "mine"};
    r.anchor = nearby::AnchorRung::Lan;
    r.control = anchor;
    r.control_wire = anchor;
    r.webrtc = webrtc;
    r.carry = carry;
    r.probe_context.dial = [this](ports::SocketEndpoint ep) { return fake_dial(ep, &dialled); };
    r.probe_context.handshake = [](ports::ControlTransport&) { return fake_handshake(); };
    r.probe_context.clock = &clock;
    r.registry = &registry;
    r.clock = &clock;
    return r;
  }
  void attach_sink() {
    registry.attach_step_sink(id(), std::string("Ann"), std::nullopt,
                              std::make_shared<std::function<void(std::string, GuidedStep)>>(
                                  [s = steps](std::string, GuidedStep st) { s->push_back(std::move(st)); }));
  }
  void peer_says(std::vector<Candidate> theirs) { anchor->push(wires::ControlMessage{wires::Candidates{id(), std::move(theirs), {}}}); }
  void start(PathPickRequest r) { qv::testing::spawn_awaitable(io, guidance_pick_path(std::move(r)), got); }
  void drive() {
    io.restart();
    io.poll();
  }
  std::size_t sent_of(wires::ControlKind kind) const {
    std::size_t n = 0;
    for (const auto& m : anchor->sent()) n += wires::control_message_kind(m) == kind;
    return n;
  }
};

TEST(PathPick, OutcomesByWhatBothSidesOffer) {
  enum class Want { LanDirect, ServerP2p, UnknownPeer, Error };
  struct Case {
    const char* name;
    std::vector<Candidate> theirs;
    bool server = false;
    std::function<void(PickRig&)> before;  // after the sink is attached
    std::function<void(PickRig&)> during;  // while the pick waits; null: it must not wait
    Want want = Want::LanDirect;
    std::string error;
    std::vector<GuidedAction> steps;
    std::vector<bool> relay;
    const char* log = nullptr;
  };
  const auto dropped = [](LaneList lanes) {
    return [lanes](PickRig& r) { r.carry->with([&](PickCarry& c) { c.dropped_lanes = lanes; }); };
  };
  const std::vector<Case> cases = {
      {"LAN confirmed on a plain anchor", {kLan}, false, nullptr, nullptr, Want::LanDirect},
      {"forced WebRTC with server-p2p on both sides", {kLan, kServer}, true,
       [](PickRig& r) { r.webrtc->forced = true; }, nullptr, Want::ServerP2p, "", {}, {true},
       "QV_FORCE_WEBRTC=1 — forcing ServerP2p (skipping LanDirect)"},
      {"forced WebRTC with the server candidate the transport gathered", {kLan, kServer}, false,
       [](PickRig& r) {
         r.webrtc->forced = true;
         r.webrtc->gathered = Candidate{"server-p2p", "gathered"};
       },
       nullptr, Want::ServerP2p, "", {}, {true}, "QV_FORCE_WEBRTC=1 — forcing ServerP2p (skipping LanDirect)"},
      {"forced WebRTC without a common server candidate", {kLan}, true, [](PickRig& r) { r.webrtc->forced = true; },
       nullptr, Want::Error,
       "QV_FORCE_WEBRTC set but server-p2p path unavailable (no reflexive candidate — is STUN reachable?)"},
      {"relay only without a common server candidate", {kLan}, false, [](PickRig& r) { r.webrtc->relay_only = true; },
       nullptr, Want::Error,
       "QV_FORCE_RELAY set but server-p2p/relay path unavailable (no server-p2p rung — set QV_WEBRTC_TURN + "
       "QV_WEBRTC_TURN_USER/PASS, and ensure both peers offer server-p2p)"},
      {"nothing confirmed, no server", {}, true, nullptr, nullptr, Want::Error,
       "no local data path: no LAN candidate confirmed a data path"},
      {"only server-p2p on a first attempt starts unasked", {kServer}, true, nullptr, nullptr, Want::ServerP2p, "", {},
       {true}, "the internet is the only lane on offer — the send starts on it unasked"},
      {"only server-p2p after a dropped lane: nobody answers", {kServer}, true, dropped({L::LanDirect}),
       [](PickRig& r) { r.clock.advance(30'000); }, Want::Error,
       "no consent to send over the internet for this transfer", {GuidedAction::ConsentInternet}, {true, false}},
      {"only server-p2p after a dropped lane: consent given", {kServer}, true, dropped({L::LanDirect}),
       [](PickRig& r) { r.registry.propose_chosen_lane(r.id(), L::ServerP2p, true); }, Want::ServerP2p, "",
       {GuidedAction::ConsentInternet}, {true}},
      {"declined earlier", {kLan}, false, [](PickRig& r) { r.registry.decline_here(r.id()); }, nullptr, Want::Error,
       "the transfer was declined: Local"},
      {"every lane failed before: the lists stay", {kLan, kServer}, true, dropped({L::LanDirect, L::ServerP2p}),
       nullptr, Want::LanDirect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PickRig rig;
    qv::testing::LogCapture logs;
    rig.attach_sink();
    if (c.before) c.before(rig);
    rig.peer_says(c.theirs);
    rig.start(rig.request(c.server));
    rig.drive();
    if (c.during) {
      ASSERT_FALSE(rig.got);
      c.during(rig);
      rig.drive();
    }
    ASSERT_TRUE(rig.got);
    const Result<PathPickOutcome>& got = *rig.got;
    std::vector<GuidedAction> steps;
    for (const auto& s : *rig.steps) steps.push_back(s.action);
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(rig.webrtc->requests, c.relay);
    // A plain anchor is never asked to hold and never told a switch.
    EXPECT_EQ(rig.sent_of(wires::ControlKind::PathSwitch), 0u);
    EXPECT_EQ(rig.sent_of(wires::ControlKind::PathHold), 0u);
    if (c.log) EXPECT_EQ(logs.count(c.log), 1u);
    if (c.want == Want::Error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, ErrorKind::Transport);
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    switch (c.want) {
      case Want::LanDirect: {
        const auto* lan = std::get_if<LanDirectOutcome>(&*got);
        ASSERT_TRUE(lan);
        EXPECT_EQ(nearby::candidate_addr_text(lan->confirmed.data_addr), "10.0.0.7:53317");
        const auto wires = lan->mirror->wires();
        ASSERT_EQ(wires.size(), 2u);
        EXPECT_EQ(wires[0].transport, rig.anchor);
        // The LAN anchor is a LAN wire, not a server relay one.
        EXPECT_EQ(wires[0].kind, nearby::WireKind::Lan);
        EXPECT_EQ(wires[1].transport, lan->confirmed.connection);
        EXPECT_EQ(wires[1].kind, nearby::WireKind::Lan);
        EXPECT_EQ(lan->peer_candidates, c.theirs);
        break;
      }
      case Want::ServerP2p:
        EXPECT_TRUE(std::holds_alternative<ServerP2pOutcome>(*got));
        break;
      default:
        ADD_FAILURE() << "unexpected outcome";
    }
  }
}

TEST(PathPick, TheOfferSetIsRecordedAndCarriedOnce) {
  // A pair that can use the LAN and the internet records both and is never
  // asked; the carry notes that more than the internet was offered, so a
  // later attempt offering only the internet no longer starts unasked.
  PickRig rig;
  rig.attach_sink();
  rig.peer_says({kLan, kServer});
  rig.start(rig.request(true));
  rig.drive();
  ASSERT_TRUE(rig.got && *rig.got);
  EXPECT_EQ(rig.registry.negotiation_view(rig.id())->lanes, (LaneList{L::LanDirect, L::ServerP2p}));
  EXPECT_TRUE(rig.carry->with([](const PickCarry& c) { return c.offered_beyond_internet; }));
  EXPECT_TRUE(rig.steps->empty());

  PickRig again;
  again.carry = rig.carry;
  again.attach_sink();
  again.peer_says({kServer});
  again.start(again.request(true));
  again.drive();
  EXPECT_FALSE(again.got);  // asked this time
  ASSERT_EQ(again.steps->size(), 1u);
  EXPECT_EQ(again.steps->front().action, GuidedAction::ConsentInternet);
  again.registry.propose_chosen_lane(again.id(), std::nullopt, true);
  again.drive();
  ASSERT_TRUE(again.got && *again.got);
  EXPECT_TRUE(std::holds_alternative<ServerP2pOutcome>(**again.got));
}

class PickCost final : public platform::NetCostProvider {
 public:
  std::uint8_t current_cost() override { return cost.load(); }
  std::atomic<std::uint8_t> cost{static_cast<std::uint8_t>(platform::NetCostClass::Offline)};
};

TEST(PathPick, TheReprobeDialsTheSetupCandidatesOnceTheNetworkIsBack) {
  // Offline at the setup probe, so only the internet is ranked; the user
  // allows it, the network comes back meanwhile, and a send that already lost
  // a lane re-probes before it settles on the internet, when a direct Wi-Fi
  // pair is conceivable.
  struct Case {
    const char* name;
    bool wifi_pair;
    bool lan;
    std::vector<std::string> dialled;
    std::vector<bool> relay;
  };
  const Case cases[] = {
      {"with a wifi pair: the LAN wins after all", true, true, {kLan.addr}, {true, false}},
      {"without one: the internet", false, false, {}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cost = std::make_shared<PickCost>();
    platform::register_net_cost_provider(cost);
    PickRig rig;
    rig.attach_sink();
    rig.carry->with([](PickCarry& carry) { carry.dropped_lanes = {L::PeerWifi}; });
    rig.peer_says({kLan, kServer});
    auto req = rig.request(true);
    if (c.wifi_pair) req.wifi_pair = WifiPairContext{"this-device", "peer-device", nullptr, 0};
    rig.start(std::move(req));
    rig.drive();
    ASSERT_FALSE(rig.got);  // asked for the internet
    EXPECT_TRUE(rig.dialled.empty());
    cost->cost = static_cast<std::uint8_t>(platform::NetCostClass::Unmetered);
    rig.registry.propose_chosen_lane(rig.id(), L::ServerP2p, true);
    rig.drive();
    platform::register_net_cost_provider(nullptr);
    ASSERT_TRUE(rig.got && *rig.got);
    EXPECT_EQ(std::holds_alternative<LanDirectOutcome>(**rig.got), c.lan);
    EXPECT_EQ(rig.dialled, c.dialled);
    EXPECT_EQ(rig.webrtc->requests, c.relay);
  }
}

TEST(PathPick, ACancelledPickWithdrawsTheEarlyRelayRequestAndSendsNothingMore) {
  PickRig rig;
  rig.attach_sink();
  rig.carry->with([](PickCarry& c) { c.dropped_lanes = {L::LanDirect}; });
  rig.peer_says({kServer});
  boost::asio::cancellation_signal cancel;
  bool ended = false;
  boost::asio::co_spawn(rig.io, guidance_pick_path(rig.request(true)),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr, Result<PathPickOutcome>) { ended = true; }));
  rig.drive();
  ASSERT_FALSE(ended);  // waiting for the user's internet consent
  EXPECT_EQ(rig.webrtc->requests, std::vector<bool>{true});
  const std::size_t sent = rig.anchor->sent().size();
  cancel.emit(boost::asio::cancellation_type::terminal);
  rig.drive();
  EXPECT_TRUE(ended);
  EXPECT_EQ(rig.webrtc->requests, (std::vector<bool>{true, false}));
  EXPECT_EQ(rig.anchor->sent().size(), sent);
}

TEST(PathPick, UnknownPeerAndAFailedExchangeEndThePick) {
  PickRig rig;
  rig.anchor->push(wires::ControlMessage{wires::UnknownPeer{rig.id()}});
  rig.start(rig.request(false));
  rig.drive();
  ASSERT_TRUE(rig.got && *rig.got);
  EXPECT_TRUE(std::holds_alternative<UnknownPeerOutcome>(**rig.got));
  EXPECT_TRUE(rig.dialled.empty());

  PickRig dead;
  dead.anchor->push(fail(ErrorKind::Transport, "line closed"));
  dead.start(dead.request(false));
  dead.drive();
  ASSERT_TRUE(dead.got && !*dead.got);
  EXPECT_EQ(dead.got->error().text, "control wire failed during the candidate exchange: line closed");
}

}  // namespace detail_path_pick_test
}  // namespace qv::sessions::guidance
