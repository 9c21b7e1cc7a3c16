/*
 * Tests the candidate-line helpers with a table, then plays one negotiation through an IceTrace.
 * The second test is a single ordered story: counts, elapsed time and printed lines build up from
 * step to step, so moving a call changes later expectations. A manual clock makes the times exact.
 */
#include "core/transports/webrtc/ice_trace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::transports::webrtc {
namespace ice_trace_test {

// Finds the first event with this message. "(none)" keeps a missing event apart from one that has
// no fields.
std::string fields_of(const qv::testing::LogCapture& logs, std::string_view message) {
  for (const auto& e : logs.events()) {
    if (e.message == message) return e.fields;
  }
  return "(none)";
}

TEST(IceTrace, CandidateLinesByClassAndScope) {
  // The second row has an "a=" prefix and more fields after the type, so the type must be the
  // field right behind "typ", not the last one. The last two rows have no "typ" and a "typ" with
  // nothing after it; both end up as Other, while their addresses are still classified.
  const struct {
    const char* line;
    CandidateClass cls;
    const char* scope;
  } cases[] = {
      {"candidate:1 1 UDP 2015363327 192.168.1.4 50000 typ host", CandidateClass::Host, "Private"},
      {"a=candidate:2 1 UDP 1677721855 198.51.100.7 3478 typ srflx raddr 0.0.0.0 rport 0", CandidateClass::Srflx,
       "Global"},
      {"candidate:3 1 UDP 2015363327 0b9c0f0e-6f2e-4c6b.local 50001 typ host", CandidateClass::Host, "unparsed"},
      {"candidate:4 1 TCP 1 100.64.0.9 9 typ relay", CandidateClass::Relay, "Cgnat"},
      {"candidate:5 1 UDP 1 fe80::1 9 typ prflx", CandidateClass::Prflx, "LinkLocal"},
      {"candidate:6 1 UDP 1 127.0.0.1 9", CandidateClass::Other, "Loopback"},
      {"candidate:7 1 UDP 1 fd00::2 9 typ", CandidateClass::Other, "UniqueLocal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(candidate_class(candidate_type(c.line)), c.cls);
    EXPECT_EQ(address_scope_text(candidate_field(c.line, 4)), c.scope);
  }
}

TEST(IceTrace, CountersAndTheSummary) {
  // Stands still until advanced, so the events before that show ms=0.
  qv::testing::ManualClock clock;
  std::vector<std::string> printed;
  qv::testing::LogCapture logs;
  IceTrace trace(clock, true, [&](std::string_view l) { printed.emplace_back(l); });
  // Nothing happened yet: no state, no pair, every counter zero.
  trace.log_establish_summary(false);
  EXPECT_EQ(fields_of(logs, "ice: establish summary"),
            " opened=false ice=unspecified paired=false local=host=0 srflx=0 prflx=0 relay=0 other=0 "
            "remote=host=0 srflx=0 prflx=0 relay=0 other=0 remote_pruned=0 ms=0");

  // Only the candidate text is filled in, as local_candidate reads nothing else.
  trace.local_candidate({"candidate:3 1 UDP 2015363327 host-name.local 50001 typ host", {}, 0, {}});
  EXPECT_EQ(fields_of(logs, "ice: local candidate gathered"), " typ=host scope=unparsed port=50001 proto=UDP ms=0");
  trace.local_candidate({"candidate:1 1 UDP 1 198.51.100.7 3478 typ srflx", {}, 0, {}});
  trace.remote_candidate("relay");
  // An empty type isn't lost: it lands in the Other slot.
  trace.remote_candidate("");
  // A pruned candidate counts in its class and as pruned.
  trace.remote_candidate("host");
  trace.remote_pruned();
  // Time since construction is 40 from here on, and every later "ms" shows it.
  clock.advance(40);
  trace.ice_state(IceConnState::Checking);
  trace.gathering_state(IceGatherState::Complete);
  // The two local candidates give host=1 and srflx=1; turn=true comes from the constructor
  // argument.
  EXPECT_EQ(fields_of(logs, "ice: gathering complete"), " host=1 srflx=1 prflx=0 relay=0 other=0 turn=true ms=40");
  trace.selected_pair({{"host", "192.168.1.2", "udp"}, {"srflx", "203.0.113.4", "udp"}});
  EXPECT_EQ(fields_of(logs, "ice: selected candidate pair"),
            " local=host local_scope=Private remote=srflx remote_scope=Global proto=udp ms=40");
  trace.pc_state(PcState::Connecting);
  // Exactly three lines, in call order: candidates, the selected pair and the summary print
  // nothing to the console.
  EXPECT_EQ(printed, (std::vector<std::string>{"[quorvane/webrtc] ice state: checking",
                                               "[quorvane/webrtc] ice gathering: complete",
                                               "[quorvane/webrtc] pc state: connecting"}));
  EXPECT_EQ(trace.local(), (CandidateCounts{1, 1, 0, 0, 0}));
  // The calls "relay", "" and "host" fill slots 3, 4 and 0; pruning added no fourth count.
  EXPECT_EQ(trace.remote(), (CandidateCounts{1, 0, 0, 1, 1}));
  EXPECT_EQ(trace.pruned(), 1u);
  trace.log_establish_summary(true);
  // Taken from the last event because fields_of would find the first summary, logged before
  // anything happened.
  EXPECT_EQ(logs.events().back().fields,
            " opened=true ice=checking paired=true local=host=1 srflx=1 prflx=0 relay=0 other=0 "
            "remote=host=1 srflx=0 prflx=0 relay=1 other=1 remote_pruned=1 ms=40");
}

}  // namespace ice_trace_test
}  // namespace qv::transports::webrtc
