#include "core/services/sessions/sender/committed_offsets.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/eventually.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions {
namespace detail_committed_offsets_test {

using namespace std::chrono_literals;

// The committed-offset question is asked again halfway through its wait: one
// written into a wire that went silent without an error is lost with it, and
// only the second, on whatever wire the control has moved to, is answered.
TEST(CommittedOffsetWait, AsksAgainHalfwayAndTakesTheAnswerOrTimesOut) {
  struct Case {
    const char* name;
    bool answer_second;
  };
  for (const Case c : {Case{"the second question is answered", true}, Case{"nothing answers", false}}) {
    SCOPED_TRACE(c.name);
    auto line = std::make_shared<qv::testing::FakeControlTransport>();
    qv::testing::SteppedClock clock;
    SenderSession s;
    s.session_id_text = std::string(32, '1');
    s.control = line;
    s.wait_clock = &clock;
    // Far longer than the test's guard: only the stepped clock ends it.
    s.timeouts.committed_offset_wait = 3'600'000ms;
    const std::string file(32, 'f');
    std::atomic<bool> done = false;
    // The clock moves only in steps smaller than half the wait, so the second
    // question can come from the halfway mark alone.
    std::thread peer([&] {
      ASSERT_TRUE(qv::testing::eventually([&] {
        if (line->sent().size() < 2) clock.advance(600'000);
        return line->sent().size() == 2;
      }));
      EXPECT_GE(clock.mono_ms(), 1'000u + 1'800'000u);
      if (c.answer_second) {
        line->push(wires::ControlMessage{wires::Progress{s.session_id_text, file, 4096, 4112, 1}});
        return;
      }
      ASSERT_TRUE(qv::testing::eventually([&] {
        clock.advance(600'000);
        return done.load();
      }));
    });
    boost::asio::io_context ctx;
    auto got = qv::testing::run_awaitable(ctx, await_committed_offset(s, file));
    done = true;
    peer.join();
    ASSERT_TRUE(got);
    const auto sent = line->sent();
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& m : sent) EXPECT_EQ(m, (wires::ControlMessage{wires::ProgressQuery{s.session_id_text, file}}));
    if (c.answer_second) {
      ASSERT_TRUE(*got) << format_session_error(got->error());
      EXPECT_EQ((*got)->committed_offset, 4096u);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(format_session_error(got->error()), "connection lost: timeout waiting committed offset");
    }
  }
}

}  // namespace detail_committed_offsets_test
}  // namespace qv::sessions
