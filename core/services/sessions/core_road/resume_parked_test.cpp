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
  r.parked_at_ms = 1;
  return r;
}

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
    seams.start = [&](RetrySendWork w) { started.push_back(w.session_id + "@" + w.peer_device_id); };
    EXPECT_EQ(resume_parked_body(parked, "peer", seams), c.started);
    EXPECT_EQ(started, c.started ? std::vector<std::string>{"s1@peer"} : std::vector<std::string>{});
    EXPECT_EQ(parked.session_ids(), std::vector<std::string>{"s2"});
    // Seen once more: nothing is left for it.
    EXPECT_FALSE(resume_parked_body(parked, "peer", seams));
    EXPECT_EQ(started.size(), c.started ? 1u : 0u);
  }
}

}  // namespace detail_resume_parked_test
}  // namespace qv::sessions
