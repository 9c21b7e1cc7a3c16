#include "core/services/sessions/receiver/control_accept_loop.h"

#include <deque>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::sessions {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// What one accept of a scripted listener gives: an error, or a connection
// from a peer address.
struct Step {
  std::optional<std::string> error;
  std::string peer;
  // The connection is taken off the listener just as another wait wins: the
  // accept ends with it only once its cancel arrives.
  bool late = false;
};

// A listener whose accepts follow a script; past its end it waits until
// cancelled (a tick of the loop).
class ScriptedSource final : public ControlAcceptSource {
 public:
  ScriptedSource(std::shared_ptr<std::deque<Step>> script, ports::SocketEndpoint at) : script_(std::move(script)), at_(at) {}
  Result<ports::SocketEndpoint> local_addr() const override { return at_; }
  asio::awaitable<Result<AcceptedControl>> accept() override {
    if (script_->empty()) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
      co_return fail(ErrorKind::Transport, "accept control: never");
    }
    Step s = script_->front();
    script_->pop_front();
    if (s.error) co_return fail(ErrorKind::Transport, *s.error);
    if (s.late) {
      asio::steady_timer until_cancelled(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
      (void)co_await until_cancelled.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return AcceptedControl{nullptr, ports::SocketEndpoint(asio::ip::make_address(s.peer), 40000), std::nullopt, false};
  }

 private:
  std::shared_ptr<std::deque<Step>> script_;
  ports::SocketEndpoint at_;
};

struct LoopRig {
  LoopRig() {
    health->set_addr(ports::ListenerAddr{"0.0.0.0", 53318});
    cfg.health = health;
    cfg.shutdown = shutdown;
    cfg.gate = std::make_shared<PreAdmissionGate>(4, 2);
    cfg.listener = std::make_unique<ScriptedSource>(primary, ports::SocketEndpoint(asio::ip::make_address("0.0.0.0"), 53318));
    cfg.bind = [this](const ports::SocketEndpoint& a) -> Result<std::unique_ptr<ControlAcceptSource>> {
      binds.push_back(a);
      if (a.address().is_v6()) {
        if (!twin_binds) return fail(ErrorKind::Transport, "bind control [::]:53318: Address in use");
        return std::make_unique<ScriptedSource>(twin, a);
      }
      if (bind_failures > 0) {
        --bind_failures;
        return fail(ErrorKind::Transport, "bind control 0.0.0.0:53318: Address in use");
      }
      return std::make_unique<ScriptedSource>(primary, a);
    };
    cfg.route = [this](AcceptedControl c, PreAdmissionGate::Ticket t) -> asio::awaitable<void> {
      return hold(this, c.peer.address().to_string(), std::move(t));
    };
    // Waits are recorded and pass at once: no test waits a real back-off.
    cfg.sleep = [this](milliseconds d) -> asio::awaitable<void> { return record_sleep(this, d); };
  }
  static asio::awaitable<void> hold(LoopRig* self, std::string peer, PreAdmissionGate::Ticket t) {
    self->routed.push_back(std::move(peer));
    self->tickets.push_back(std::move(t));
    co_return;
  }
  static asio::awaitable<void> record_sleep(LoopRig* self, milliseconds d) {
    self->slept.push_back(d);
    if (self->stop_after_sleeps && self->slept.size() >= self->stop_after_sleeps) self->shutdown->store(true);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  // Runs the loop until it exits, or stops it after the script is spent.
  std::optional<std::string> run(bool stop_when_idle = true) {
    std::optional<std::string> why;
    asio::co_spawn(io, control_accept_loop(std::move(cfg)), [&](std::exception_ptr e, std::string w) {
      if (e) std::rethrow_exception(e);
      why = std::move(w);
    });
    for (int i = 0; i < 500 && !why; ++i) {
      io.run_for(milliseconds(5));
      if (stop_when_idle && primary->empty() && twin->empty() && i > 20) shutdown->store(true);
    }
    return why;
  }

  asio::io_context io;
  std::shared_ptr<std::deque<Step>> primary = std::make_shared<std::deque<Step>>();
  std::shared_ptr<std::deque<Step>> twin = std::make_shared<std::deque<Step>>();
  std::shared_ptr<ports::ListenerHealth> health = std::make_shared<ports::ListenerHealth>();
  std::shared_ptr<std::atomic<bool>> shutdown = std::make_shared<std::atomic<bool>>(false);
  ControlAcceptConfig cfg;
  std::vector<ports::SocketEndpoint> binds;
  std::vector<std::string> routed;
  std::vector<PreAdmissionGate::Ticket> tickets;
  std::vector<milliseconds> slept;
  bool twin_binds = true;
  int bind_failures = 0;
  std::size_t stop_after_sleeps = 0;
};

// A connection accepted as the tick ends, or as the other listener's accept
// wins, is routed all the same: dropping it would close a dial that had
// already succeeded.
TEST(ControlAcceptLoop, AConnectionAcceptedAsAnotherWaitWinsIsStillRouted) {
  struct Case {
    const char* what;
    bool twin;
    std::vector<std::string> routed;
  };
  for (const auto& c : {Case{"as the tick ends", false, {"10.0.0.7"}},
                        Case{"as the twin accepts", true, {"::1", "10.0.0.7"}}}) {
    LoopRig rig;
    rig.twin_binds = c.twin;
    rig.cfg.bounds.accept_tick = milliseconds(1);
    rig.primary->push_back(Step{std::nullopt, "10.0.0.7", true});
    if (c.twin) rig.twin->push_back(Step{std::nullopt, "::1"});
    ASSERT_TRUE(rig.run()) << c.what;
    EXPECT_EQ(rig.routed, c.routed) << c.what;
  }
}

TEST(ControlAcceptLoop, TheTwinRoutesOnlyLoopbackAndLinkLocalPeers) {
  for (auto [peer, admitted] : {std::pair{"::1", true}, {"fe80::1", true}, {"fd00::1", false}, {"2001:db8::5", false},
                                {"10.0.0.2", false}}) {
    EXPECT_EQ(twin_admits(asio::ip::make_address(peer)), admitted) << peer;
  }
  testing::LogCapture logs;
  LoopRig rig;
  rig.twin->push_back({std::nullopt, "::1"});
  rig.twin->push_back({std::nullopt, "fd00::1"});
  rig.twin->push_back({std::nullopt, "fe80::1"});
  EXPECT_EQ(rig.run(), "shutdown");
  EXPECT_EQ(rig.routed, (std::vector<std::string>{"::1", "fe80::1"}));
  EXPECT_EQ(logs.count("control accept: v6 twin connection not admitted — dropped"), 1u);
}

TEST(ControlAcceptLoop, ThreeAcceptErrorsRebindAtOnce) {
  LoopRig rig;
  rig.twin_binds = false;
  for (int i = 0; i < 2; ++i) rig.primary->push_back({"accept control: EMFILE", ""});
  rig.primary->push_back({std::nullopt, "10.0.0.2"});  // resets the count
  for (int i = 0; i < 3; ++i) rig.primary->push_back({"accept control: EMFILE", ""});
  rig.primary->push_back({std::nullopt, "10.0.0.3"});
  EXPECT_EQ(rig.run(), "shutdown");
  // The twin's two binds (start and after the re-bind) and one primary re-bind.
  std::size_t v4_binds = 0;
  for (const auto& b : rig.binds) v4_binds += b.address().is_v4();
  EXPECT_EQ(v4_binds, 1u);
  EXPECT_TRUE(rig.slept.empty());  // the first re-bind does not wait
  EXPECT_EQ(rig.routed, (std::vector<std::string>{"10.0.0.2", "10.0.0.3"}));
}

TEST(ControlAcceptLoop, FailingRebindsBackOffUpToTheCap) {
  LoopRig rig;
  rig.twin_binds = false;
  rig.bind_failures = 5;
  rig.health->request_rebind();
  EXPECT_EQ(rig.run(), "shutdown");
  // Waits before the attempts, in slices of at most one tick.
  std::vector<milliseconds> per_attempt;
  milliseconds sum{0};
  for (auto d : rig.slept) {
    EXPECT_LE(d, milliseconds(200));
    sum += d;
  }
  EXPECT_EQ(sum, milliseconds(0 + 1000 + 2000 + 4000 + 8000 + 8000));
  for (std::uint32_t f = 0; f < 7; ++f) per_attempt.push_back(rebind_backoff(f, SessionTimeouts{}));
  EXPECT_EQ(per_attempt, (std::vector<milliseconds>{milliseconds(0), milliseconds(1000), milliseconds(2000),
                                                    milliseconds(4000), milliseconds(8000), milliseconds(8000),
                                                    milliseconds(8000)}));
}

TEST(ControlAcceptLoop, AStopDuringTheBackOffEndsTheLoop) {
  LoopRig rig;
  rig.twin_binds = false;
  rig.bind_failures = 100;
  rig.health->request_rebind();
  rig.stop_after_sleeps = 30;
  EXPECT_EQ(rig.run(false), "shutdown during rebind backoff");
}

TEST(ControlAcceptLoop, NoAddressToRebindEndsTheLoop) {
  LoopRig rig;
  rig.health->set_addr(std::nullopt);
  rig.health->request_rebind();
  EXPECT_EQ(rig.run(false), "no rebind target");
}

// Connections that wait for their opening line hold places; at the cap a
// newcomer from an address holding fewer takes the place of the oldest
// waiting connection of the address holding the most, whose task is
// cancelled. A connection handed to its owner no longer holds a place and is
// never the one closed; one from an address at its own cap, or holding as
// many as the fullest, gets no place.
TEST(ControlAcceptLoop, AtTheCapANewcomerTakesTheOldestPlaceOfTheFullestAddress) {
  struct Case {
    const char* what;
    std::vector<std::string> arrivals;
    std::size_t refused;
    std::vector<std::string> evicted;
  };
  // Caps: 4 waiting in all, 2 per address; peers ending in .9 are handed to
  // their owner at once.
  for (const auto& c : {
           Case{"handed over, then the fullest gives way",
                {"10.0.0.9", "10.0.0.9", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.3", "10.0.0.4", "10.0.0.5"},
                0,
                {"10.0.0.2", "10.0.0.3"}},
           Case{"an address at its own cap, one holding as many as the fullest",
                {"10.0.0.2", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.3"},
                2,
                {}},
           Case{"loopback is bounded by the total alone", {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "10.0.0.2"},
                0,
                {"127.0.0.1"}},
       }) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    LoopRig rig;
    std::vector<std::string> evicted;
    rig.cfg.route = [&evicted](AcceptedControl conn, PreAdmissionGate::Ticket t) -> asio::awaitable<void> {
      return [](std::vector<std::string>* out, std::string peer, PreAdmissionGate::Ticket ticket) -> asio::awaitable<void> {
        if (peer.ends_with(".9")) ticket.release();
        asio::steady_timer line(co_await asio::this_coro::executor, std::chrono::hours(1));
        auto [ec] = co_await line.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) out->push_back(peer);
      }(&evicted, conn.peer.address().to_string(), std::move(t));
    };
    for (const auto& p : c.arrivals) rig.primary->push_back({std::nullopt, p});
    EXPECT_EQ(rig.run(), "shutdown");
    EXPECT_EQ(evicted, c.evicted);
    EXPECT_EQ(logs.count("control accept: connection over the cap — no place came, closed"), c.refused);
  }
}

// A connection over the caps waits unread for a place, asking again each
// tick: it is routed once one frees within its wait, and closed once the wait
// is spent. Only so many wait at once; any more are closed at accept.
TEST(ControlAcceptLoop, AConnectionOverTheCapWaitsForAPlaceAndOnlySoManyWait) {
  struct Case {
    const char* what;
    std::size_t arrivals;
    bool free_a_place;
    std::size_t routed, closed_after_waiting, dropped;
  };
  for (const auto& c : {Case{"a place frees during the wait", 3, true, 3, 0, 0},
                        Case{"no place comes, more than may wait", 2 + kMaxOverCapWaiting + 2, false, 2,
                             kMaxOverCapWaiting, 2}}) {
    SCOPED_TRACE(c.what);
    testing::LogCapture logs;
    LoopRig rig;  // caps: 4 in all, 2 per peer
    rig.cfg.over_cap_wait = milliseconds(1'000);
    // A wait ends only once every connection has arrived, so they all wait
    // at once.
    rig.cfg.sleep = [&rig, free = c.free_a_place](milliseconds d) -> asio::awaitable<void> {
      return [](LoopRig* r, milliseconds waited, bool free_one) -> asio::awaitable<void> {
        while (!r->primary->empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        if (free_one) r->tickets.clear();  // the first connections were handed over
        co_await LoopRig::record_sleep(r, waited);
      }(&rig, d, free);
    };
    for (std::size_t i = 0; i < c.arrivals; ++i) rig.primary->push_back({std::nullopt, "10.0.0.2"});
    EXPECT_EQ(rig.run(), "shutdown");
    EXPECT_EQ(rig.routed.size(), c.routed);
    EXPECT_EQ(logs.count("control accept: connection over the cap — no place came, closed"), c.closed_after_waiting);
    EXPECT_EQ(logs.count("control accept: connection over the cap — dropped"), c.dropped);
    if (!c.free_a_place) {
      // Each waited its whole bound, a tick at a time.
      milliseconds sum{0};
      for (auto d : rig.slept) sum += d;
      EXPECT_EQ(sum, c.closed_after_waiting * milliseconds(1'000));
    }
  }
}

// A connection's task races its waits (a line, a verdict, a timer); on a
// pool of threads it must run on a strand, or two waits finishing at once
// cancel each other from two threads (a crash seen with many small files).
TEST(ControlAcceptLoop, EachConnectionRunsOnAStrandOfItsOwn) {
  using Strand = asio::strand<asio::any_io_executor>;
  struct Seen {
    std::optional<Strand> strand;
    bool inside = false;
  };
  LoopRig rig;
  // After the rig: the strands it holds go before the rig's io_context.
  auto seen = std::make_shared<std::vector<Seen>>();
  rig.cfg.connections = rig.io.get_executor();
  rig.cfg.route = [seen](AcceptedControl, PreAdmissionGate::Ticket) -> asio::awaitable<void> {
    return [](std::shared_ptr<std::vector<Seen>> out) -> asio::awaitable<void> {
      const auto ex = co_await asio::this_coro::executor;
      Seen s;
      if (const auto* strand = ex.target<Strand>()) s = Seen{*strand, strand->running_in_this_thread()};
      out->push_back(std::move(s));
    }(seen);
  };
  rig.primary->push_back({std::nullopt, "10.0.0.2"});
  rig.primary->push_back({std::nullopt, "10.0.0.3"});
  EXPECT_EQ(rig.run(), "shutdown");
  ASSERT_EQ(seen->size(), 2u);
  for (const auto& s : *seen) {
    ASSERT_TRUE(s.strand) << "a connection's task ran without a strand";
    EXPECT_TRUE(s.inside);
  }
  EXPECT_NE(*(*seen)[0].strand, *(*seen)[1].strand) << "two connections shared one strand";
}

TEST(PreAdmissionGate, ReleasedTicketsFreeTheirPlaces) {
  auto gate = std::make_shared<PreAdmissionGate>();
  std::vector<PreAdmissionGate::Ticket> held;
  const auto peer = asio::ip::make_address("192.168.0.7");
  for (std::size_t i = 0; i < kMaxPreAdmissionPerPeer; ++i) held.push_back(*gate->try_enter(peer));
  EXPECT_FALSE(gate->try_enter(peer));
  held.pop_back();
  EXPECT_TRUE(gate->try_enter(peer));
  std::vector<PreAdmissionGate::Ticket> local;
  while (auto t = gate->try_enter(asio::ip::make_address("127.0.0.1"))) local.push_back(std::move(*t));
  EXPECT_EQ(gate->held(), kMaxPreAdmissionConnections);
}

}  // namespace
}  // namespace qv::sessions
