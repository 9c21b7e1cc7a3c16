/*
 * Dials real loopback sockets with a scripted binder in the process-wide slot, then compares what
 * the binder recorded with the socket or error that came back. Most tests pass a dial to the
 * fixture's helper, which spawns it on one io_context and runs that context until no work is left.
 * The abandoned-dial test steps a context of its own instead, because it has to stop while the
 * handshake is still pending. The last test makes no dial and checks the pin target seen by each
 * step of two coroutines sharing two threads.
 */
#include "core/platform/net_bind/pinned_connect.h"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/platform/net_bind/net_binder.h"
#include "core/platform/net_bind/with_pin_target.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A binder that defers a set number of times (or for ever), optionally moving
// a manual clock on each deferral, or fails every pin.
class FakeBinder final : public NetBinder {
 public:
  bool active = true;
  int deferrals = 0;  // -1: defer for ever
  // Takes precedence over deferrals: while it is set, each pin call fails and the deferral count
  // stays as it is.
  std::optional<QvError> error;
  // Borrowed, not owned; when null, a deferral moves no clock.
  qv::testing::ManualClock* clock = nullptr;
  std::uint64_t ms_per_deferral = 0;

  bool pin_active() override { return active; }
  // The call is recorded before its outcome is chosen, so failed and deferred asks count as well.
  // With deferrals at 2, three calls answer Deferred, Deferred, Done and leave three entries.
  Result<PinOutcome> pin(int fd, PinTarget target) override {
    std::lock_guard lock(mu_);
    pins_.push_back({fd, target});
    if (error) return fail(*error);
    if (deferrals != 0) {
      // Only a positive count runs down; -1 stays non-zero and so keeps deferring.
      if (deferrals > 0) --deferrals;
      if (clock) clock->advance(ms_per_deferral);
      return PinOutcome::Deferred;
    }
    return PinOutcome::Done;
  }
  void unpin(int fd) override {
    std::lock_guard lock(mu_);
    unpins_.push_back(fd);
  }
  std::optional<std::array<std::uint8_t, 4>> local_ipv4() override { return std::nullopt; }

  struct Pin {
    int fd;
    PinTarget target;
  };
  // Returns a copy made under the lock, so a test can walk it without holding the mutex.
  std::vector<Pin> pins() const {
    std::lock_guard lock(mu_);
    return pins_;
  }
  std::vector<int> unpins() const {
    std::lock_guard lock(mu_);
    return unpins_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Pin> pins_;
  std::vector<int> unpins_;
};

// A listening loopback socket on a free port; it never accepts, the kernel
// completes the handshakes.
struct Listener {
  explicit Listener(asio::io_context& ctx, int backlog = 16, const char* addr = "127.0.0.1")
      : acceptor(ctx, tcp::endpoint(asio::ip::make_address(addr), 0)) {
    // The acceptor's constructor has already bound and started listening, so this second listen is
    // there to set the backlog. AbandonedDialUnpinsItsSocket depends on it to get a queue that one
    // connection fills.
    acceptor.listen(backlog);
  }
  tcp::endpoint endpoint() const { return acceptor.local_endpoint(); }
  tcp::acceptor acceptor;
};

// A loopback port nobody listens on (connections are refused).
tcp::endpoint refused_endpoint(asio::io_context& ctx) {
  // Port 0 lets the kernel choose a free port. The acceptor closes when it goes out of scope on
  // return, and only the number is kept.
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint();
}

class PinnedConnectTest : public ::testing::Test {
 protected:
  // The binder slot outlives the fixture, so it is emptied here; otherwise the next test would
  // start with this test's binder, and WithoutBinderIsAPlainConnectOverTheList expects none.
  void TearDown() override { register_net_binder(nullptr); }

  // The test and the slot share ownership, so fields changed after registration still affect later
  // pins. A second call replaces the earlier binder, which gives a loop fresh records on each
  // pass.
  std::shared_ptr<FakeBinder> install_binder() {
    auto b = std::make_shared<FakeBinder>();
    register_net_binder(b);
    return b;
  }

  // Runs one dial to completion on the test's io_context.
  Result<tcp::socket> run(asio::awaitable<Result<tcp::socket>> op) {
    // Optional because Result<tcp::socket> has no default value to start from; it also shows
    // whether the dial finished at all.
    std::optional<Result<tcp::socket>> out;
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    // A context that ran out of work stays stopped, and run() would then return at once without
    // starting the dial. Tests that dial more than once need this restart.
    ctx_.restart();
    ctx_.run();
    EXPECT_TRUE(out.has_value());
    return out ? std::move(*out) : fail(ErrorKind::Internal, "dial did not finish");
  }

  // Returned sockets are tied to this context, so it has to outlive them; as a fixture member it
  // outlasts the locals of the test body.
  asio::io_context ctx_;
  qv::testing::LogCapture logs_;
};

TEST_F(PinnedConnectTest, WithoutBinderIsAPlainConnectOverTheList) {
  EXPECT_EQ(net_binder_pin_state(), kPinStateUnpinned);
  EXPECT_FALSE(pin_socket(0, PinTarget::PeerGroup));

  Listener l(ctx_);
  // The refused address comes first, so success shows that the dial moved on to the second one.
  auto ok = run(connect_pinned({refused_endpoint(ctx_), l.endpoint()}));
  ASSERT_TRUE(ok) << debug_qv_error(ok.error());
  EXPECT_EQ(ok->remote_endpoint(), l.endpoint());

  auto empty = run(connect_pinned({}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), QvError(ErrorKind::InvalidArgument, "could not resolve to any address"));

  const auto gone = refused_endpoint(ctx_);
  auto refused = run(connect_pinned({gone, gone}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Transport);
  // Only the prefix is compared, since the rest is the system's own wording of the failure.
  EXPECT_TRUE(refused.error().text.starts_with(fmt::format("connect to 127.0.0.1:{}: ", gone.port())))
      << refused.error().text;
}

// The state combines the binder's activity with the calling thread's target: unpinned while
// inactive, 0 for Wifi and 1 for PeerGroup. Leaving the scope restores Wifi.
TEST_F(PinnedConnectTest, PinStateFollowsBinderAndThreadTarget) {
  auto b = install_binder();
  b->active = false;
  EXPECT_EQ(net_binder_pin_state(), kPinStateUnpinned);
  b->active = true;
  EXPECT_EQ(net_binder_pin_state(), 0);
  {
    PinTargetScope scope(PinTarget::PeerGroup);
    EXPECT_EQ(net_binder_pin_state(), 1);
  }
  EXPECT_EQ(current_pin_target(), PinTarget::Wifi);
}

// An empty record shows that the pin call itself is skipped, not merely that its answer is
// ignored.
TEST_F(PinnedConnectTest, InactiveBinderIsNeverAsked) {
  auto b = install_binder();
  b->active = false;
  Listener l(ctx_);
  ASSERT_TRUE(run(connect_pinned({l.endpoint()})));
  EXPECT_TRUE(b->pins().empty());
}

TEST_F(PinnedConnectTest, DeferredTwiceThenDoneDialsThePinnedSocket) {
  auto b = install_binder();
  b->deferrals = 2;
  Listener l(ctx_);
  auto sock = run(connect_pinned({l.endpoint()}));  // real 25 ms retries
  ASSERT_TRUE(sock) << debug_qv_error(sock.error());
  const auto pins = b->pins();
  ASSERT_EQ(pins.size(), 3u);
  for (const auto& p : pins) {
    // Every ask names the descriptor that is finally returned, so a retry keeps its socket and
    // does not open another.
    EXPECT_EQ(p.fd, sock->native_handle());
    EXPECT_EQ(p.target, PinTarget::Wifi);
  }
  EXPECT_TRUE(b->unpins().empty());
  // Two waits of 25 ms stay far below the 500 ms bound, so no warning is due.
  EXPECT_EQ(logs_.events().size(), 0u);
}

TEST_F(PinnedConnectTest, DeferredForEverDialsUnpinnedAfterTheBound) {
  qv::testing::ManualClock clock;
  auto b = install_binder();
  b->deferrals = -1;
  b->clock = &clock;
  b->ms_per_deferral = 100;
  Listener l(ctx_);
  // The retry timer sleeps 1 ms of real time, but the bound is read from the manual clock, which
  // moves only when the binder defers. The number of asks therefore does not depend on the
  // machine's speed: five deferrals of 100 ms reach 500.
  const PinDialTiming timing{std::chrono::milliseconds(1), 500, &clock};
  auto sock = run(connect_pinned({l.endpoint()}, timing));
  ASSERT_TRUE(sock) << debug_qv_error(sock.error());
  EXPECT_EQ(b->pins().size(), 5u);  // asked at 0, 100, 200, 300 and 400 ms; 500 ms is the limit
  EXPECT_EQ(logs_.count("pin to Wifi still deferred after 500ms \u2014 dialing unpinned"), 1u);
  EXPECT_TRUE(b->unpins().empty());
}

TEST_F(PinnedConnectTest, BinderErrorIsLoggedAndTheDialGoesOn) {
  auto b = install_binder();
  b->error = QvError(ErrorKind::Transport, "no such network");
  Listener l(ctx_);
  auto sock = run(connect_pinned({l.endpoint()}));
  ASSERT_TRUE(sock) << debug_qv_error(sock.error());
  const auto events = logs_.events();
  // One event for one address: the error is neither asked again nor followed by a deferral
  // warning.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "qv::platform::net_bind");
  EXPECT_EQ(events[0].message, "socket pin to Wifi refused: " + format_qv_error(*b->error));
  EXPECT_TRUE(b->unpins().empty());
}

// A connect that cannot finish: the listener's accept queue is already full,
// so the kernel drops our handshake and the dial waits.
TEST_F(PinnedConnectTest, AbandonedDialUnpinsItsSocket) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "frame destroyed" : "cancelled");
    auto b = install_binder();
    Listener l(ctx_, 0);
    tcp::socket filler(ctx_);
    // Has to connect before the dial starts and stay open during it, as this never-accepted
    // connection is what occupies the queue of the zero-backlog listener.
    filler.connect(l.endpoint());

    // The dial runs on its own context, which the second case destroys.
    auto ctx = std::make_unique<asio::io_context>();
    std::optional<Result<tcp::socket>> out;
    asio::cancellation_signal sig;
    asio::co_spawn(
        *ctx,
        [&]() -> asio::awaitable<void> {
          std::vector<tcp::endpoint> to{l.endpoint()};
          out.emplace(co_await connect_pinned(std::move(to)));
        },
        asio::bind_cancellation_slot(sig.slot(), asio::detached));
    while (b->pins().empty()) ctx->run_one();  // pinned, now waiting for the handshake
    // Runs whatever is ready without blocking, so the dial gets as far as it can; an empty result
    // then shows that it is suspended in the connect.
    ctx->poll();
    ASSERT_FALSE(out.has_value());
    ASSERT_EQ(b->pins().size(), 1u);
    // Noted now because the socket belongs to the dial and is gone once the dial is abandoned.
    const int fd = b->pins()[0].fd;

    if (destroy) {
      // Destroying a suspended frame runs destructors only, never the code after the co_await, so
      // here the unpin has to come from a destructor.
      ctx.reset();  // the suspended dial's frame goes with it
      EXPECT_FALSE(out.has_value());
    } else {
      // In this case the coroutine does resume, so the dial can report Cancelled as an ordinary
      // result.
      sig.emit(asio::cancellation_type::terminal);
      ctx->run();
      ASSERT_TRUE(out.has_value());
      ASSERT_FALSE(*out);
      EXPECT_EQ(out->error().kind, ErrorKind::Cancelled);
    }
    // Comparing the whole vector demands exactly one unpin, for the pinned descriptor; a missing
    // or repeated call fails.
    EXPECT_EQ(b->unpins(), std::vector<int>{fd});
  }
}

TEST_F(PinnedConnectTest, PinnedConnectResolvesOrParsesTheHost) {
  auto b = install_binder();
  Listener v4(ctx_);
  Listener v6(ctx_, 16, "::1");
  const auto gone = refused_endpoint(ctx_);
  struct Case {
    std::string host;
    std::uint16_t port;
    // Empty when the dial must connect.
    std::optional<ErrorKind> fails;
  };
  // The malformed hosts each break the bracket form differently: no closing bracket, an IPv4
  // address inside the brackets, and text after the closing bracket.
  const Case cases[] = {
      {"127.0.0.1", v4.endpoint().port(), std::nullopt},
      {"[::1]", v6.endpoint().port(), std::nullopt},
      {"127.0.0.1", gone.port(), ErrorKind::Transport},
      {"[::1", v6.endpoint().port(), ErrorKind::InvalidArgument},
      {"[127.0.0.1]", v4.endpoint().port(), ErrorKind::InvalidArgument},
      {"[::1]:80", v6.endpoint().port(), ErrorKind::InvalidArgument},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto r = run(pinned_connect(c.host, c.port));
    if (c.fails) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.fails) << r.error().text;
    } else {
      ASSERT_TRUE(r) << debug_qv_error(r.error());
      EXPECT_EQ(r->remote_endpoint().port(), c.port);
    }
  }
  // The message joins host and port with a colon, so "[::1" and 80 give "[::1:80".
  EXPECT_EQ(run(pinned_connect("[::1", 80)).error().text, "invalid socket address: [::1:80");
}

TEST_F(PinnedConnectTest, WithPinTargetCarriesTheTargetIntoTheDial) {
  auto b = install_binder();
  b->deferrals = 1;  // one resumption after a timer wait in between
  Listener l(ctx_);
  auto sock = run(with_pin_target(PinTarget::PeerGroup, pinned_connect("127.0.0.1", l.endpoint().port())));
  ASSERT_TRUE(sock) << debug_qv_error(sock.error());
  const auto pins = b->pins();
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].target, PinTarget::PeerGroup);
  EXPECT_EQ(pins[1].target, PinTarget::PeerGroup);
  EXPECT_EQ(current_pin_target(), PinTarget::Wifi);
}

// Two operations share two worker threads; each step of each one sees its own
// target, whichever thread runs it.
TEST(WithPinTarget, EachResumptionSeesItsOwnTarget) {
  asio::io_context ctx;
  std::mutex mu;
  std::vector<PinTarget> wrapped_seen, plain_seen;
  auto steps = [&](std::vector<PinTarget>& seen) -> asio::awaitable<int> {
    // In the wrapped run this executor is the PinTargetExecutor, so the timer's completions pass
    // through it and set the target again.
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 20; ++i) {
      {
        // The inner block releases the mutex before the co_await; a lock held across it could be
        // released on a different thread from the one that took it.
        std::lock_guard lock(mu);
        seen.push_back(current_pin_target());
      }
      t.expires_after(std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    // A non-void result takes with_pin_target through its as_optional branch.
    co_return 0;
  };
  asio::co_spawn(ctx, with_pin_target(PinTarget::PeerGroup, steps(wrapped_seen)), asio::detached);
  asio::co_spawn(ctx, steps(plain_seen), asio::detached);
  // Both operations are spawned before either thread calls run(), so neither run() finds the
  // context empty and returns early.
  std::thread other([&] { ctx.run(); });
  ctx.run();
  // After the join no thread writes the vectors, so they are read below without the mutex.
  other.join();
  ASSERT_EQ(wrapped_seen.size(), 20u);
  ASSERT_EQ(plain_seen.size(), 20u);
  for (auto t : wrapped_seen) EXPECT_EQ(t, PinTarget::PeerGroup);
  for (auto t : plain_seen) EXPECT_EQ(t, PinTarget::Wifi);
}

}  // namespace
}  // namespace qv::platform
