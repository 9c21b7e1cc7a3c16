#include "core/services/nearby/mirror/control_mirror_test_support_internal.h"

#include <optional>
#include <string>
#include <vector>

namespace qv::nearby {
namespace detail_control_mirror_test {

TEST_F(ControlMirrorTest, ASingleWireNeverArmsTheSilenceDeadlineAndReturnsItsOwnError) {
  auto m = mirror({WireKind::Lan});
  std::optional<Result<ControlMessage>> got;
  testing::spawn_awaitable(io, m->recv(), got);
  poll();
  for (int h = 0; h < 5; ++h) step(3'600'000);
  EXPECT_FALSE(got.has_value());
  wires_[0]->push(std::unexpected(QvError(ErrorKind::Transport, "lan control line closed")));
  poll();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().text, "lan control line closed");
}

// The relay reports the peer offline while the peer's own signalling is
// away for a moment (each line sent meanwhile draws another report); the
// relay still carries the peer's lines after. As the last way to the peer it
// waits for the peer's next line up to its own bound, counted from the first
// report, and ends as the report would otherwise once that passes. Beside
// another alive wire it is given up for that one, and read on until its next
// line revives it. The same text on any other kind of wire ends it at once.
TEST_F(ControlMirrorTest, TheRelayWireOutlivesAPassingPeerOfflineReportWithinItsBound) {
  struct Event {
    enum { Report, Line, Step } what;
    std::uint64_t ms = 0;  // Step: how far the clock moves
  };
  const struct {
    const char* name;
    std::vector<WireKind> kinds;  // the wire the events come over is the first
    std::vector<Event> events;
    std::vector<std::string> got;  // each receive's outcome in order: a line's text, or "error: " and its text
    bool first_alive_after;
  } cases[] = {
      {"the relay alone: the peer is back within the bound",
       {WireKind::ServerSignal},
       {{Event::Report}, {Event::Step, 19'999}, {Event::Line}},
       {"line 1"},
       true},
      {"the relay alone: the peer stays away past the bound",
       {WireKind::ServerSignal},
       {{Event::Report}, {Event::Step, 19'999}, {Event::Step, 1}, {Event::Line}},
       {"error: signal: peer offline"},
       false},
      {"the relay alone: later reports do not restart the bound",
       {WireKind::ServerSignal},
       {{Event::Report}, {Event::Step, 10'000}, {Event::Report}, {Event::Step, 10'000}},
       {"error: signal: peer offline"},
       false},
      {"the relay alone: a line gives the next absence a bound of its own",
       {WireKind::ServerSignal},
       {{Event::Report}, {Event::Step, 15'000}, {Event::Line}, {Event::Report}, {Event::Step, 15'000}, {Event::Line}},
       {"line 1", "line 2"},
       true},
      {"the relay beside the LAN: given up, then revived by its line",
       {WireKind::ServerSignal, WireKind::Lan},
       {{Event::Report}, {Event::Step, 60'000}, {Event::Report}, {Event::Line}},
       {"line 1"},
       true},
      {"the relay beside BLE: given up, then revived by its line",
       {WireKind::ServerSignal, WireKind::Ble},
       {{Event::Report}, {Event::Line}},
       {"line 1"},
       true},
      {"a LAN line: the text ends it",
       {WireKind::Lan},
       {{Event::Report}},
       {"error: signal: peer offline"},
       false},
  };
  const QvError offline(ErrorKind::Transport, "signal: peer offline");
  // Every case's mirror and receive results outlive the loop: a case ends
  // with a receive still waiting.
  std::vector<std::shared_ptr<ControlMirror>> mirrors;
  std::deque<std::optional<Result<ControlMessage>>> results;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wires_.clear();
    auto m = mirrors.emplace_back(mirror(c.kinds));
    std::vector<std::string> got;
    auto receive = [&] {
      testing::spawn_awaitable(io, m->recv(), results.emplace_back());
      poll();
    };
    // After a line the session reads on; after an error it stops.
    auto take = [&] {
      poll();
      auto& pending = results.back();
      if (!pending) return;
      const bool read_on = pending->has_value();
      got.push_back(read_on ? text_of(**pending) : "error: " + pending->error().text);
      pending.reset();
      if (read_on) receive();
    };
    receive();
    int lines = 0;
    for (const Event& e : c.events) {
      if (e.what == Event::Report) wires_[0]->push(std::unexpected(offline));
      if (e.what == Event::Line) wires_[0]->push(line("line " + std::to_string(++lines)));
      if (e.what == Event::Step) clock.advance(e.ms);
      take();
    }
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(m->wires()[0].alive, c.first_alive_after);
    expect_lan_wires_probe_while_heard_elsewhere(*m);
  }
}

TEST_F(ControlMirrorTest, ASilentActiveWireDiesAtItsBoundAndTheReceiveGoesOnTheOtherWire) {
  struct Case {
    WireKind standby;
    std::uint64_t bound_ms;
  };
  for (const Case& c : {Case{WireKind::Ble, 90'000}, Case{WireKind::ServerSignal, 30'000},
                        Case{WireKind::PeerWifi, 30'000}}) {
    SCOPED_TRACE(std::string(wire_kind_name(c.standby)));
    wires_.clear();
    auto m = mirror({c.standby, WireKind::Lan});
    std::optional<Result<ControlMessage>> got;
    testing::spawn_awaitable(io, m->recv(), got);
    poll();
    EXPECT_EQ(m->active_kind(), WireKind::Lan);
    step(c.bound_ms - 1);
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(m->active_kind(), WireKind::Lan);
    step(1);
    EXPECT_EQ(m->active_kind(), c.standby);
    EXPECT_FALSE(m->wires()[1].alive);
    wires_[0]->push(line("over standby"));
    poll();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of(**got), "over standby");
  }
}

TEST_F(ControlMirrorTest, EveryWireIsReadAndALineRevivesAWireDeclaredDeadForItsSilence) {
  auto m = mirror({WireKind::Ble, WireKind::Lan});
  const auto recv_now = [&] {
    auto got = std::make_shared<std::optional<Result<ControlMessage>>>();
    testing::spawn_awaitable(io, m->recv(), *got);
    poll();
    return got;
  };
  // The peer still writes on BLE while this side reads LAN.
  auto got = recv_now();
  wires_[0]->push(line("over ble"));
  poll();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(text_of(***got), "over ble");
  EXPECT_EQ(m->active_kind(), WireKind::Lan);

  // The LAN wire is declared dead for its silence, then brings a line after all.
  got = recv_now();
  step(90'000);
  EXPECT_FALSE(m->wires()[1].alive);
  EXPECT_FALSE(got->has_value());
  wires_[1]->push(line("late over lan"));
  poll();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(text_of(***got), "late over lan");
  EXPECT_TRUE(m->wires()[1].alive);

  // A standby wire's failure only marks it dead; the receive goes on.
  got = recv_now();
  wires_[0]->push(std::unexpected(QvError(ErrorKind::Transport, "ble link lost")));
  poll();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(m->wires()[0].alive);
  wires_[1]->push(line("on"));
  poll();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(text_of(***got), "on");
}

TEST_F(ControlMirrorTest, ALostLanDataPathMovesTheLinesToAnotherWireAtOnceButNeverDropsTheLastWay) {
  struct Case {
    std::vector<WireKind> kinds;
    std::optional<std::size_t> moves_to;  // the wire that carries on; none: nothing changes
    ports::LanDataLoss how;
    // The receiving end's note names the broken stream's source; none: the
    // sending end's, for every LAN wire.
    std::optional<std::string> from = std::nullopt;
    std::optional<std::string> lan_peer = std::nullopt;  // the LAN wire's far end
    bool stream_before_wire = false;  // the lost stream began before the LAN wire came
  };
  using ports::LanDataLoss;
  const std::string sender = "192.168.1.20";
  for (const Case& c : {Case{{WireKind::Ble, WireKind::Lan}, 0, LanDataLoss::Stalled},
                        Case{{WireKind::Ble, WireKind::Lan}, 0, LanDataLoss::Broke},
                        Case{{WireKind::ServerSignal, WireKind::Lan}, 0, LanDataLoss::Stalled},
                        Case{{WireKind::Lan}, std::nullopt, LanDataLoss::Broke},
                        Case{{WireKind::Lan, WireKind::Lan}, std::nullopt, LanDataLoss::Stalled},
                        Case{{WireKind::Ble, WireKind::Lan}, 0, LanDataLoss::Broke, sender, sender},
                        Case{{WireKind::Ble, WireKind::Lan}, 0, LanDataLoss::Stalled, "::ffff:" + sender, sender},
                        // A stream over another carrier (a direct group) says
                        // nothing of the LAN line's.
                        Case{{WireKind::Ble, WireKind::Lan}, std::nullopt, LanDataLoss::Broke, "192.168.49.7", sender},
                        Case{{WireKind::Ble, WireKind::Lan}, std::nullopt, LanDataLoss::Broke, sender},
                        // Learnt late: a line admitted since is a new one.
                        Case{{WireKind::Ble, WireKind::Lan}, std::nullopt, LanDataLoss::Stalled, sender, sender, true},
                        Case{{WireKind::Lan}, std::nullopt, LanDataLoss::Broke, sender, sender}}) {
    SCOPED_TRACE(::testing::Message() << c.kinds.size() << " wires, first " << wire_kind_name(c.kinds[0])
                                      << (c.how == LanDataLoss::Stalled ? ", stalled" : ", broke") << ", from "
                                      << c.from.value_or("-") << ", LAN peer " << c.lan_peer.value_or("-"));
    wires_.clear();
    const auto stream_began = std::chrono::steady_clock::now();
    auto m = mirror(c.kinds);
    const std::size_t lan = c.kinds.size() - 1;
    if (c.lan_peer) wires_[lan]->peer = ports::SocketAddr{*c.lan_peer, 53318};
    ASSERT_TRUE(send_now(*m, "before"));
    ASSERT_EQ(wires_[lan]->attempts.size(), 1u);
    // A receive waits on the LAN wire, far inside its silence bound.
    std::optional<Result<ControlMessage>> got;
    testing::spawn_awaitable(io, m->recv(), got);
    poll();
    step(1'000);

    if (c.from) {
      m->note_lan_data_path_lost_from(c.how, boost::asio::ip::make_address(*c.from),
                                      c.stream_before_wire ? stream_began - std::chrono::milliseconds(1)
                                                           : std::chrono::steady_clock::now());
    } else {
      m->note_lan_data_path_lost(c.how);
    }
    poll();
    if (!c.moves_to) {
      for (const MirrorWireView& w : m->wires()) EXPECT_TRUE(w.alive);
      EXPECT_EQ(m->active_kind(), WireKind::Lan);
      wires_[lan]->push(line("still lan"));
      poll();
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(text_of(**got), "still lan");
      continue;
    }
    EXPECT_FALSE(m->wires()[lan].alive);
    // The next line goes out on the other wire, and its answer comes in there.
    ASSERT_TRUE(send_now(*m, "question"));
    ASSERT_EQ(wires_[*c.moves_to]->attempts.size(), 1u);
    EXPECT_EQ(text_of(wires_[*c.moves_to]->attempts[0]), "question");
    EXPECT_EQ(wires_[lan]->attempts.size(), 1u);
    EXPECT_EQ(m->active_kind(), c.kinds[*c.moves_to]);
    wires_[*c.moves_to]->push(line("answer"));
    poll();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of(**got), "answer");
    // The LAN wire was only given up: a line over it later brings it back.
    got.reset();
    testing::spawn_awaitable(io, m->recv(), got);
    poll();
    wires_[lan]->push(line("lan again"));
    poll();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(text_of(**got), "lan again");
    EXPECT_TRUE(m->wires()[lan].alive);
  }
}

TEST_F(ControlMirrorTest, ThePeerIsHeardOffTheLanOnlyWhileAWireButALanOneIsAlive) {
  struct Case {
    std::vector<WireKind> kinds;
    std::optional<std::size_t> dead;  // the wire marked dead first
    bool heard;
  };
  for (const Case& c : {Case{{WireKind::Ble, WireKind::Lan}, std::nullopt, true},
                        Case{{WireKind::ServerSignal, WireKind::Lan}, std::nullopt, true},
                        Case{{WireKind::PeerWifi, WireKind::Lan}, std::nullopt, true},
                        Case{{WireKind::Lan}, std::nullopt, false},
                        Case{{WireKind::Lan, WireKind::Lan}, std::nullopt, false},
                        Case{{WireKind::Ble, WireKind::Lan}, 0, false},
                        Case{{WireKind::Ble, WireKind::Lan}, 1, true},
                        Case{{WireKind::Ble}, std::nullopt, true}}) {
    SCOPED_TRACE(::testing::Message() << c.kinds.size() << " wires, first " << wire_kind_name(c.kinds[0]));
    wires_.clear();
    auto m = mirror(c.kinds);
    if (c.dead) m->mark_dead(*c.dead, "test");
    EXPECT_EQ(m->peer_heard_off_lan(), c.heard);
    EXPECT_EQ(ports::SharedControlTransport(m).peer_heard_off_lan(), c.heard);
    expect_lan_wires_probe_while_heard_elsewhere(*m);
  }
}

TEST_F(ControlMirrorTest, WhileThePeerWritesOnALowerWireTheLinesGoThereAndBackOnceTheActiveOneSpeaks) {
  auto m = mirror({WireKind::Ble, WireKind::Lan});
  auto& ble = *wires_[0];
  auto& lan = *wires_[1];
  ble.sealed = lan.sealed = true;
  const auto recv_line = [&](ScriptedWire& on, std::string text) {
    std::optional<Result<ControlMessage>> got;
    testing::spawn_awaitable(io, m->recv(), got);
    poll();
    on.push(line(std::move(text)));
    poll();
    ASSERT_TRUE(got && *got);
  };
  ASSERT_TRUE(send_now(*m, "first"));
  EXPECT_EQ(lan.attempts.size(), 1u);

  // The peer gave the LAN up (it black-holes from there): its question comes over BLE.
  recv_line(ble, "question");
  ASSERT_TRUE(send_now(*m, "answer"));
  ASSERT_EQ(ble.attempts.size(), 1u);
  EXPECT_EQ(text_of(ble.attempts[0]), "answer");
  EXPECT_EQ(lan.attempts.size(), 1u);
  EXPECT_EQ(m->active_kind(), WireKind::Lan);
  // A line that must be sealed (a group's key) follows the peer too: on the
  // LAN it would fall into the same hole.
  std::optional<Status> creds_sent;
  testing::spawn_awaitable(io, m->send(wires::PeerWifiCreds{}), creds_sent);
  poll();
  ASSERT_TRUE(creds_sent && *creds_sent);
  ASSERT_EQ(ble.attempts.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wires::PeerWifiCreds>(ble.attempts[1]));
  EXPECT_EQ(lan.attempts.size(), 1u);

  // Once the peer writes on the LAN again, lines go there.
  recv_line(lan, "lan again");
  ASSERT_TRUE(send_now(*m, "on lan"));
  EXPECT_EQ(text_of(lan.attempts.back()), "on lan");
  EXPECT_EQ(ble.attempts.size(), 2u);

  // A failure on the peer's wire falls back to the active wire with the same line.
  recv_line(ble, "question 2");
  ble.script({ScriptedWire::Send::Fail});
  ASSERT_TRUE(send_now(*m, "again"));
  ASSERT_EQ(ble.attempts.size(), 3u);
  EXPECT_EQ(text_of(lan.attempts.back()), "again");
  EXPECT_FALSE(m->wires()[0].alive);
}

TEST_F(ControlMirrorTest, AWireThatDiedTwiceIsPassedOverUntilItsDeathsAgeOut) {
  auto m = mirror({WireKind::PeerWifi, WireKind::Lan});
  m->mark_dead(0, "once");  // the direct Wi-Fi wire died once only
  ASSERT_TRUE(m->admit(WireKind::PeerWifi, wire(WireKind::PeerWifi)));
  // The LAN wire dies twice, each time failed over from and re-admitted.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(send_now(*m, "on lan"));
    EXPECT_EQ(m->active_kind(), WireKind::Lan);
    m->mark_dead(1, "test");
    ASSERT_TRUE(send_now(*m, "on wifi"));
    EXPECT_EQ(m->active_kind(), WireKind::PeerWifi);
    ASSERT_TRUE(m->admit(WireKind::Lan, wire(WireKind::Lan)));
    step(1'000);
  }
  ASSERT_TRUE(send_now(*m, "b"));
  EXPECT_EQ(m->active_kind(), WireKind::PeerWifi);
  step(30'000);
  ASSERT_TRUE(send_now(*m, "c"));
  EXPECT_EQ(m->active_kind(), WireKind::Lan);
}

TEST_F(ControlMirrorTest, AdmissionReplacesAStandbyOfItsKindAndRefusesAFifthWire) {
  auto m = mirror({WireKind::Ble, WireKind::ServerSignal, WireKind::PeerWifi});
  ASSERT_TRUE(send_now(*m, "a"));  // PeerWifi is active
  auto ble2 = wire(WireKind::Ble);
  EXPECT_TRUE(m->admit(WireKind::Ble, ble2));
  EXPECT_EQ(m->wire_count(), 3u);
  EXPECT_EQ(m->wires()[0].transport, ble2);
  // A second wire of the active kind is added beside it, not in its place.
  EXPECT_TRUE(m->admit(WireKind::PeerWifi, wire(WireKind::PeerWifi)));
  EXPECT_EQ(m->wire_count(), 4u);
  EXPECT_FALSE(m->admit(WireKind::Lan, wire(WireKind::Lan)));
  EXPECT_EQ(m->wire_count(), 4u);
}

// A group's key goes to the peer only under a seal: the mirror answers
// sealed while every wire it holds is, and such a line never goes out on an
// unsealed wire however the mirror answered before it was admitted.
TEST_F(ControlMirrorTest, ItIsSealedWhileEveryWireIsAndALineThatMustBeSealedNeverTakesAnUnsealedWire) {
  EXPECT_FALSE(std::make_shared<ControlMirror>(clock)->is_sealed());
  auto m = mirror({WireKind::Ble});
  EXPECT_FALSE(m->is_sealed());
  wires_[0]->sealed = true;
  EXPECT_TRUE(m->is_sealed());
  auto lan = wire(WireKind::Lan);
  ASSERT_TRUE(m->admit(WireKind::Lan, lan));  // the active wire from here on
  EXPECT_FALSE(m->is_sealed());

  const ControlMessage creds = wires::PeerWifiCreds{};
  std::optional<Status> r;
  testing::spawn_awaitable(io, m->send(creds), r);
  poll();
  ASSERT_TRUE(r && *r);
  EXPECT_TRUE(lan->attempts.empty());
  ASSERT_EQ(wires_[0]->attempts.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wires::PeerWifiCreds>(wires_[0]->attempts[0]));
  // Any other line takes the active wire, sealed or not.
  ASSERT_TRUE(send_now(*m, "plain"));
  EXPECT_EQ(lan->attempts.size(), 1u);

  wires_.clear();
  auto open_only = mirror({WireKind::Lan});
  r.reset();
  testing::spawn_awaitable(io, open_only->send(creds), r);
  poll();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text, "mirror: peer-wifi-creds refused on an unsealed wire");
  EXPECT_TRUE(wires_[0]->attempts.empty());
}

TEST_F(ControlMirrorTest, TheMirrorsOwnFailureTextsComeExactlyWhereTheyApply) {
  auto empty = std::make_shared<ControlMirror>(clock);
  EXPECT_EQ(send_now(*empty, "x").error().text, kMirrorNoLiveWire);
  std::optional<Result<ControlMessage>> r;
  testing::spawn_awaitable(io, empty->recv(), r);
  poll();
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text, kMirrorNoLiveWire);

  // A silent receive whose standby died meanwhile.
  auto m = mirror({WireKind::Ble, WireKind::Lan});
  std::optional<Result<ControlMessage>> got;
  testing::spawn_awaitable(io, m->recv(), got);
  poll();
  m->mark_dead(0, "ble link lost");
  step(90'000);
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().text, kMirrorRecvBlackHoled);

  // A send that never completes while the other wire dies.
  wires_.clear();
  auto s = mirror({WireKind::ServerSignal, WireKind::Lan});
  wires_[1]->script({ScriptedWire::Send::Hang});
  std::optional<Status> sent;
  testing::spawn_awaitable(io, s->send(line("held")), sent);
  poll();
  s->mark_dead(0, "relay gone");
  step(30'000);
  ASSERT_TRUE(sent && !*sent);
  EXPECT_EQ(sent->error().text, kMirrorSendBlackHoled);
}

TEST_F(ControlMirrorTest, AnOverrideSetsTheDeadlineToTheMillisecond) {
  auto m = mirror({WireKind::Ble, WireKind::Lan});
  EXPECT_EQ(m->silence_timeout().count(), 90'000);
  m->set_silence_override(std::chrono::milliseconds(1'500));
  EXPECT_EQ(m->silence_deadline(1), clock.mono_ms() + 1'500);
  m->set_silence_override(std::chrono::milliseconds(0));
  EXPECT_EQ(m->silence_timeout().count(), 90'000);
}

TEST_F(ControlMirrorTest, TheHookHearsEveryChangeOfTheActiveWireOnceAndDeathsWakeTheWatcher) {
  auto m = mirror({WireKind::Ble});
  std::vector<WireKind> heard;
  m->set_notify("sess", [&](const std::string& label, WireKind k) {
    EXPECT_EQ(label, "sess");
    heard.push_back(k);
  });
  auto wake = std::make_shared<sessions::NegotiationWake>();
  auto waiter = wake->waiter();
  m->set_death_wake(wake);

  std::optional<Result<ControlMessage>> got;
  testing::spawn_awaitable(io, m->recv(), got);
  poll();
  ASSERT_TRUE(send_now(*m, "a"));  // still BLE: no second call
  ASSERT_TRUE(m->admit(WireKind::Lan, wire(WireKind::Lan)));
  poll();  // the waiting receive moves to the LAN wire at once
  EXPECT_FALSE(waiter.notified());
  wires_[1]->push(line("over lan"));
  poll();
  ASSERT_TRUE(got && *got);
  m->mark_dead(1, "gone");
  EXPECT_TRUE(waiter.notified());
  ASSERT_TRUE(send_now(*m, "b"));
  EXPECT_EQ(heard, (std::vector<WireKind>{WireKind::Ble, WireKind::Lan, WireKind::Ble}));
}

}  // namespace detail_control_mirror_test
}  // namespace qv::nearby
