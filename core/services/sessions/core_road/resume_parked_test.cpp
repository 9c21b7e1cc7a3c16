#include "core/services/sessions/core_road/resume_parked.h"

#include <gtest/gtest.h>

#include "core/services/sessions/core_road/retry_send_worker.h"
#include "core/session/parked_sends.h"

namespace qv::sessions {
namespace detail_resume_parked_test {

session::ParkedSendRecord parked_for(std::string peer, std::string id) {
  session::ParkedSendRecord r;
  r.peer_device_id = std::move(peer);
  r.session_id = std::move(id);
  r.files.resize(1);
  r.own_or_paired = true;
  r.resumable = true;
  r.parked_at_ms = 1;
  return r;
}

// Long past any back-off.
constexpr std::int64_t kLater = 100'000'000;

// A device seen again gets its parked send started when it is one the
// resume may reach; otherwise the send is dropped and nothing starts. The
// sends of other devices stay parked either way.
TEST(ResumeParked, ADeviceSeenAgainStartsItsParkedSendOnlyWhenItMayBeReached) {
  struct Case {
    const char* name;
    bool reachable;
    bool started;
  };
  for (const Case& c : {Case{"own or paired: started", true, true}, Case{"neither: dropped", false, false}}) {
    SCOPED_TRACE(c.name);
    session::ParkedSends parked;
    parked.park_offer_session(parked_for("peer", "s1"));
    parked.park_offer_session(parked_for("other", "s2"));
    std::vector<std::string> started;
    ResumeSeams seams;
    seams.resumable_peer = [&](std::string_view p) {
      EXPECT_EQ(p, "peer");
      return c.reachable;
    };
    seams.start = [&](RetrySendWork w) {
      started.push_back(w.session_id + "@" + w.peer_device_id);
      return true;
    };
    EXPECT_EQ(resume_parked_body(parked, "peer", kLater, seams), c.started);
    EXPECT_EQ(started, c.started ? std::vector<std::string>{"s1@peer"} : std::vector<std::string>{});
    EXPECT_EQ(parked.session_ids(), std::vector<std::string>{"s2"});
    // Seen once more: nothing is left for it.
    EXPECT_FALSE(resume_parked_body(parked, "peer", kLater, seams));
    EXPECT_EQ(started.size(), c.started ? 1u : 0u);
  }
}

// A stranger's send is not the resume's to take: the sighting starts
// nothing and the send stays parked for the user's retry.
TEST(ResumeParked, AStrangersSendStaysParkedWhenItsDeviceIsSeen) {
  session::ParkedSends parked;
  auto stranger = parked_for("peer", "s1");
  stranger.own_or_paired = false;
  parked.park_offer_session(std::move(stranger));
  bool started = false;
  ResumeSeams seams;
  seams.resumable_peer = [](std::string_view) { return false; };
  seams.start = [&](RetrySendWork) { return started = true; };
  EXPECT_FALSE(resume_parked_body(parked, "peer", kLater, seams));
  EXPECT_FALSE(started);
  EXPECT_TRUE(parked.take_retryable("s1", 1, 3'600'000));
}

// A send whose thread cannot start is not lost: it is parked again as it
// was, files and parking time, and the next sighting resumes it.
TEST(ResumeParked, ASendThatCannotStartIsParkedAgain) {
  session::ParkedSends parked;
  parked.park_offer_session(parked_for("peer", "s1"));
  bool can_start = false;
  std::vector<std::string> started;
  ResumeSeams seams;
  seams.resumable_peer = [](std::string_view) { return true; };
  seams.start = [&](RetrySendWork w) {
    if (can_start) started.push_back(w.session_id);
    return can_start;
  };
  EXPECT_FALSE(resume_parked_body(parked, "peer", kLater, seams));
  EXPECT_EQ(parked.session_ids(), std::vector<std::string>{"s1"});
  can_start = true;
  EXPECT_TRUE(resume_parked_body(parked, "peer", kLater, seams));
  EXPECT_EQ(started, std::vector<std::string>{"s1"});
  EXPECT_EQ(parked.size(), 0u);
}

// A send that keeps failing for a passing reason comes back 30 s after it
// was parked, then 1 min after its first resume, 2 min after the second,
// and so on up to 30 min; sightings in between start nothing.
TEST(ResumeParked, EachResumeWaitsTwiceAsLongAsTheOneBefore) {
  session::ParkedSends parked;
  std::vector<int> resumes;
  ResumeSeams seams;
  seams.resumable_peer = [](std::string_view) { return true; };
  seams.start = [&](RetrySendWork w) {
    resumes.push_back(w.resumes);
    return true;
  };
  std::int64_t parked_at = 1'000'000;
  auto park = [&](int resumes_so_far) {
    auto r = parked_for("peer", "s1");
    r.parked_at_ms = parked_at;
    r.resumes = resumes_so_far;
    parked.park_offer_session(std::move(r));
  };
  park(0);
  const std::int64_t waits[] = {30'000, 60'000, 120'000, 240'000, 480'000, 960'000, 1'800'000, 1'800'000};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(resume_parked_body(parked, "peer", parked_at + waits[i] - 1, seams));
    ASSERT_TRUE(resume_parked_body(parked, "peer", parked_at + waits[i], seams));
    ASSERT_EQ(resumes.back(), i + 1);
    // The resumed send fails again for a passing reason, parked then.
    parked_at += waits[i] + 5'000;
    park(resumes.back());
  }
}

// A send that failed for good (its file, the peer's refusal) is never
// started by a sighting: it stays for the user's retry.
TEST(ResumeParked, ASendThatFailedForGoodWaitsForTheUser) {
  session::ParkedSends parked;
  auto r = parked_for("peer", "s1");
  r.resumable = false;
  parked.park_offer_session(std::move(r));
  ResumeSeams seams;
  seams.resumable_peer = [](std::string_view) { return true; };
  seams.start = [](RetrySendWork) {
    ADD_FAILURE() << "started";
    return true;
  };
  EXPECT_FALSE(resume_parked_body(parked, "peer", kLater, seams));
  EXPECT_TRUE(parked.take_retryable("s1", 2, 3'600'000));
}

}  // namespace detail_resume_parked_test
}  // namespace qv::sessions
