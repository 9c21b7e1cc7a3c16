/*
 * Runs the sending and the listening side of the add-device beacon as coroutines that loop until a
 * shared stop flag is raised. The listener turns datagrams into offers and lets SeenOffers decide
 * which are news for the sink. Both read the flag once a round, so it takes effect when the
 * current sleep or receive ends.
 */
#include "core/services/enroll/enroll_beacon.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"

namespace qv::enroll {
namespace detail_enroll_beacon {

constexpr std::string_view kBeaconLog = "qv::svc::enroll";

}  // namespace detail_enroll_beacon

boost::asio::awaitable<void> run_enroll_beacon(std::shared_ptr<EnrollBeaconSocket> socket, std::string url_text,
                                               std::shared_ptr<const std::atomic<bool>> stop, const WaitClock& clock,
                                               EnrollTimings timings) {
  using namespace detail_enroll_beacon;
  const auto every = static_cast<std::uint64_t>(timings.beacon.count());
  while (!stop->load()) {
    // Taken before the send, so a quick send does not lengthen the period: a round begun at 10,000
    // ms with a 2,000 ms beacon ends at 12,000 ms.
    const std::uint64_t next = clock.mono_ms() + every;
    if (auto sent = socket->send(url_text); !sent)
      log::debug(kBeaconLog, "the add-device beacon did not go out", {{"err", sent.error().text}});
    co_await clock.sleep_until(next);
  }
}

boost::asio::awaitable<void> run_enroll_discovery(std::shared_ptr<EnrollBeaconSocket> socket,
                                                  std::shared_ptr<const std::atomic<bool>> stop, SeenOffers& seen,
                                                  OfferSeenSink& sink, EnrollTimings timings) {
  const auto wait = static_cast<std::uint64_t>(timings.discovery_receive.count());
  while (!stop->load()) {
    auto heard = run_blocking([&] { return socket->recv(wait); });
    if (!heard || !*heard) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      continue;
    }
    const auto& text = (*heard)->text;
    auto offer = read_enroll_beacon(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), (*heard)->source_ip);
    if (!offer) continue;
    // Id and address are copied out before the offer is moved into the record.
    const std::string id = crypto::hex_lower(offer->enroll_id);
    const std::string address = offer->address->to_string();
    if (!seen.record(std::move(*offer))) continue;
    // Copies the pointer out under the lock, so the callback runs without it and its object stays
    // alive if the sink changes meanwhile.
    auto listener = sink.with([](const auto& l) { return l; });
    if (listener) listener->on_offer_seen(id, address, "");
  }
}

}  // namespace qv::enroll
