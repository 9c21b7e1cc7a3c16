// Negotiating one peer connection with its one data channel over a control
// line the two devices already share: the SDP offer and answer and the
// trickled candidates travel as "webrtc-offer", "webrtc-answer" and
// "webrtc-ice" lines of the session. While it runs the negotiation reads
// every line of the control line (lines of other kinds or sessions are
// dropped); it never closes the line, and a failure ends only the data path.
//
// Candidates travel only as "webrtc-ice" lines: every candidate line is taken
// out of an SDP before it is sent and before it is applied, so the Answerer's
// candidate budget and the relay-only pruning see every candidate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"
#include "core/services/pair_state/console_line.h"
#include "core/transports/webrtc/ice_trace.h"
#include "core/transports/webrtc/inbound_queue.h"
#include "core/transports/webrtc/peer.h"

namespace qv::transports::webrtc {

// What every negotiation of one transport shares.
struct WebrtcEnv {
  const WaitClock* clock = &system_wait_clock();
  WebrtcTimings timings;
  // Builds the stack's connection (the relay-only check has passed).
  PeerFactory build;
  pair_state::ConsoleSink console = pair_state::stderr_console();
};

// A negotiated connection whose channel is open. The holder ends it with
// close_peer_connection.
struct EstablishedPeer {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;
  std::shared_ptr<InboundQueue> inbound;
  // Turns true when ICE fails (and stays so).
  std::shared_ptr<platform::Watch<bool>> ice_failed;
  // What ICE did, the selected candidate pair among it.
  std::shared_ptr<IceTrace> trace;
};

// The SDP without its "a=candidate:" and "a=end-of-candidates" lines.
std::string strip_sdp_candidates(std::string_view sdp);

// The connection is built from `servers`, relay-only only for an Offerer
// that asked. Fails with Transport "no data path (webrtc): {inner error}";
// the control line is left as it was. Runs on the caller's executor (one
// thread at a time), where its signalling task also runs until it returns.
boost::asio::awaitable<Result<EstablishedPeer>> webrtc_establish(const WebrtcEnv& env, std::vector<IceServer> servers,
                                                                 std::shared_ptr<ports::ControlTransport> line,
                                                                 ports::SessionId session, WebrtcRole role,
                                                                 bool relay_only);

// Closes the connection: nothing more is signalled, the inbound queue is
// closed first (its handler may wait for room), then the stack's close runs on
// a thread of its own, abandoned after WebrtcTimings::close_limit with a
// warning "post_accept: pc close timed out — peer connection abandoned
// (control untouched)" (counted as webrtc.pc_close_abandoned). Never fails.
boost::asio::awaitable<void> close_peer_connection(const WebrtcEnv& env, std::shared_ptr<PeerConnection> pc,
                                                   std::shared_ptr<InboundQueue> inbound);
// The same as a task of its own on `ex`; returns at once.
void spawn_close_peer_connection(boost::asio::any_io_executor ex, WebrtcEnv env,
                                 std::shared_ptr<PeerConnection> pc, std::shared_ptr<InboundQueue> inbound);

}  // namespace qv::transports::webrtc
