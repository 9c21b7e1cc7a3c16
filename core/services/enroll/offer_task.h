// The accept loop of a live add-device offer: each connection to the offer's
// listener must open with an enroll-hello for this offer; the first that does
// runs the inviter exchange, and the offer serves no other.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/ports/transports/raw_stream.h"
#include "core/platform/wait_clock.h"
#include "core/services/enroll/enroll_timings.h"
#include "core/services/enroll/inviter_exchange.h"

namespace qv::enroll {

// Connections that open with anything but this offer's hello are closed and
// the offer waits for the next; the ninth ends it: any host on the LAN can
// connect, and a first connection that consumed the offer would let it kill
// the offer the user is showing.
inline constexpr int kOfferStrayConnectionLimit = 9;
inline constexpr std::chrono::milliseconds kOfferAcceptWait{200};

// The offer's listener, as the task sees it.
class OfferAcceptor {
 public:
  virtual ~OfferAcceptor() = default;
  // The next connection, nothing when none came within `wait`, or the
  // accept's error.
  virtual boost::asio::awaitable<Result<std::optional<std::unique_ptr<ports::RawStream>>>> accept_within(
      std::chrono::milliseconds wait) = 0;
};

// The offer's one session: whoever starts an exchange takes it out ("offer
// cell lock").
using OfferSessionCell = NamedMutex<std::optional<OfferSession>>;

struct OfferTask {
  OfferAcceptor& acceptor;
  OfferSessionCell& session;
  ApprovalCell& approval;
  const std::atomic<bool>& stop;
  EnrollListener& listener;
  RosterAddHook roster_add;
  const Clock& clock = system_clock();
  // The bound on a connection's first line (`timings.hello`).
  const WaitClock& wait_clock = system_wait_clock();
  EnrollTimings timings{};
};

// Runs until the stop flag is raised, one exchange has run, the session was
// taken by someone else (an invite), an accept failed, or the ninth stray
// connection came (one that sends no line within `timings.hello` is stray
// as well); failures reach the listener's on_enrollment_failed.
boost::asio::awaitable<void> run_offer_task(OfferTask t);

}  // namespace qv::enroll
