/*
 * Runs refresh_on_port_changes over two Watch values with a scripted pass and counts how often the
 * pass ran. RefresherRig drives the coroutine on the calling thread, so the tests publish and
 * close from inside the pass and need no second thread. Each test ends the refresher itself, by
 * closing a port or by having the pass return false.
 */
#include "core/session/peer_links/peer_link_refresher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/platform/watch.h"

namespace qv::session {
namespace {

// Two ports the test publishes on, and the passes the refresher ran.
struct RefresherRig {
  platform::Watch<std::uint64_t> first{0}, second{0};
  using Sub = platform::WatchSubscriber<std::uint64_t>;
  // Members initialise in declaration order, so the watches must stay above the subscriptions
  // taken from them.
  std::shared_ptr<Sub> first_sub = std::make_shared<Sub>(first.subscribe());
  std::shared_ptr<Sub> second_sub = std::make_shared<Sub>(second.subscribe());
  int passes = 0;
  bool done = false;

  void run(std::function<void(RefresherRig&)> during_pass, bool keep_going = true) {
    boost::asio::io_context io;
    PeerLinkPass pass = [this, during_pass, keep_going]() -> boost::asio::awaitable<bool> {
      ++passes;
      during_pass(*this);
      co_return keep_going;
    };
    // The handler ignores the exception pointer, so `done` says that the refresher ended, not how.
    boost::asio::co_spawn(
        io,
        refresh_on_port_changes(std::move(pass), port_change_wait(first_sub), port_change_wait(second_sub)),
        [this](std::exception_ptr) { done = true; });
    io.run();
  }
};

TEST(PeerLinkRefresher, ChangesDuringAPassCauseOneFurtherPassAndAClosedPortEnds) {
  RefresherRig rig;
  rig.run([](RefresherRig& r) {
    if (r.passes == 1) {
      // Both ports change, twice on one, while the pass runs.
      r.first.publish(1);
      r.first.publish(2);
      // Three publishes are now pending over two ports, yet they must add up to one more pass,
      // which makes two in all.
      r.second.publish(1);
    } else {
      r.second.close();
    }
  });
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.passes, 2);
}

TEST(PeerLinkRefresher, EitherPortWakesTheNextPass) {
  for (int port : {0, 1}) {
    RefresherRig rig;
    rig.run([port](RefresherRig& r) {
      if (r.passes == 1) (port == 0 ? r.first : r.second).publish(7);
      // The first port ends the run in both rounds, also when the second one woke it.
      if (r.passes == 2) r.first.close();
    });
    EXPECT_EQ(rig.passes, 2) << "port " << port;
  }
}

TEST(PeerLinkRefresher, AGoneCoreEndsAfterItsPass) {
  RefresherRig rig;
  // The publish leaves a change waiting, so a refresher that ignored the pass's false would run a
  // second pass and fail the count.
  rig.run([](RefresherRig& r) { r.first.publish(1); }, false);
  EXPECT_TRUE(rig.done);
  EXPECT_EQ(rig.passes, 1);
}

}  // namespace
}  // namespace qv::session
