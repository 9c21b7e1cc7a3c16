// The inviter's exchange, once over any carrier: hello, the six words, the
// user's approval, the code the joiner reveals, the sealed credential and the
// joiner's acknowledgement. The offer task (stream), the BLE enroll wire and
// an account invite (control link) call it after their first line.
#pragma once

#include <atomic>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/services/enroll/enroll_carrier.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/services/enroll/offer_session.h"

namespace qv::enroll {

// Adds a certificate to this device's roster (and tells the roster
// listener); failures are the hook's own.
using RosterAddHook = std::function<void(const identity::SignedCertBody&)>;

struct InviterExchange {
  EnrollCarrier& carrier;
  OfferSession& session;
  ApprovalCell& approval;
  const std::atomic<bool>& stop;
  EnrollListener& listener;
  RosterAddHook roster_add;
  const Clock& clock = system_clock();
};

// Ends without an error when completed, aborted (the listener heard why) or
// stopped during the approval wait (nothing heard); the error otherwise, for
// the caller to report.
boost::asio::awaitable<Status> run_inviter_exchange(InviterExchange x, EnrollWireMessage first);

}  // namespace qv::enroll
