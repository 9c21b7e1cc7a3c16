// The add-device offer on the air: the inviter's beacon that repeats the
// offer's URL to the LAN group, and the joiner's discovery loop that records
// the offers it hears and tells the shell of each new one.
//
// Coroutines on the caller's executor; the discovery receive blocks inside
// run_blocking, so the runtime's other tasks go on meanwhile.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/wait_clock.h"
#include "core/services/enroll/lan_enroll.h"
#include "core/services/enroll/seen_offers.h"
#include "core/wires/lan_discovery/beacon_socket.h"

namespace qv::enroll {

using EnrollBeaconSocket = lan::BeaconSocket;

// Hears of offers on the LAN; the shell's. Returns quickly.
class EnrollOfferSeenListener {
 public:
  virtual ~EnrollOfferSeenListener() = default;
  virtual void on_offer_seen(const std::string& enroll_id, const std::string& enrolled_device_address,
                             const std::string& enrolled_display_name) = 0;
};
using OfferSeenSink = NamedMutex<std::shared_ptr<EnrollOfferSeenListener>>;  // "offer seen sink lock"

// Sends `url_text` at once and then every `timings.beacon` until `stop` is
// raised; a send that fails is logged and the next goes out on time.
boost::asio::awaitable<void> run_enroll_beacon(std::shared_ptr<EnrollBeaconSocket> socket, std::string url_text,
                                               std::shared_ptr<const std::atomic<bool>> stop, const WaitClock& clock,
                                               EnrollTimings timings);

// Receives with `timings.discovery_receive` a time until `stop` is raised;
// each beacon goes into `seen`, and an offer new to it (or newly with an
// address) reaches the sink's listener, when one is registered, with an
// empty display name. Other datagrams, receive errors and time-outs start the
// next receive.
boost::asio::awaitable<void> run_enroll_discovery(std::shared_ptr<EnrollBeaconSocket> socket,
                                                  std::shared_ptr<const std::atomic<bool>> stop, SeenOffers& seen,
                                                  OfferSeenSink& sink, EnrollTimings timings);

}  // namespace qv::enroll
