// Adding a device, as the core session runs it: the offer a device of the
// account shows (its listener, accept loop and beacon), the approval of the
// words, the joiner's discovery of offers on the LAN, and the join from a
// typed code or a scanned add-device URL, whose credential is installed as
// this device's account.
//
// Every operation blocks on the disk, the key store or the runtime: call from
// a plain thread (the shell's offload threads, a test host). Joins and offers
// run as tasks on the core runtime and report to the listener given.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/enroll/add_device_url.h"
#include "core/services/enroll/enroll_beacon.h"
#include "core/services/enroll/enroll_listener.h"
#include "core/session/enroll/session_enroll_state.h"

namespace qv::session {

class CoreSession;

// Arms an offer: stops the live one (and waits until its listener is
// closed), binds the listener on 0.0.0.0 at the session's offer port, starts
// the accept loop with `listener` and the beacon (without one when its socket
// cannot be opened) and puts the offer into its slot. The URL names
// `advertise_ip` with the listener's port. NoAccount; the account context's
// errors; Transport "could not open the add-device session on port {} …".
Result<std::shared_ptr<LiveEnrollOffer>> start_enrollment_offer(CoreSession& core,
                                                                std::shared_ptr<enroll::EnrollListener> listener,
                                                                std::string_view advertise_ip);

// InvalidArgument "no active enrollment offer".
Result<std::shared_ptr<LiveEnrollOffer>> live_enroll_offer(CoreSession& core);

// Stops the live offer (waiting for its listener to close) and its beacon.
void stop_live_enroll_offer(CoreSession& core);

// The user's six words for the live offer's exchange. InvalidArgument "no
// active enrollment offer", "enroll_id does not match offer", "SAS must be 6
// words".
Status approve_enrollment_joiner(CoreSession& core, std::string_view enroll_id_hex, std::vector<std::string> words);

// The shell's listener for offers discovery hears (nullptr: none).
void set_enroll_offer_seen_listener(CoreSession& core, std::shared_ptr<enroll::EnrollOfferSeenListener> listener);
// Opens the beacon socket and starts listening (replacing a running
// discovery); the socket's error. The seen offers outlive a stop.
Status start_enroll_discovery(CoreSession& core);
void stop_enroll_discovery(CoreSession& core);

// Starts a join against the one seen offer with this code (among all, or the
// one of `enroll_id_hex`), reporting through an account-change watch around
// `listener`; the enroll id in hex. AccountExists; SeenOffers::match_code's
// InvalidArgument texts.
Result<std::string> begin_enrollment_from_code(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener,
                                               std::string_view numeric_code, std::string_view enroll_id_hex);
// The same for a scanned add-device URL: AccountExists; "enroll QR: {}".
Result<std::string> begin_enrollment_from_qr(CoreSession& core, std::shared_ptr<enroll::EnrollListener> listener,
                                             std::string_view qr_uri);

// Raises the running join's abort, if any (the last join started).
void cancel_enroll_join(CoreSession& core);

// The local wipe's step: the offers (LAN and BLE) and their beacon end, and
// the BLE joins that wait for a link are dropped, each told "cancelled", so
// nothing hands out the wiped account. Does not wait for the offer's task to
// end.
void end_enrollment_offers(CoreSession& core);

}  // namespace qv::session
