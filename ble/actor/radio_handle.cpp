/*
 * Turns radio calls into RadioCommand values and posts them to the delegate's strand, where they
 * run one at a time. An empty Status says only that the command was queued; what came of it
 * reaches the core later through the reports. Unless the adapter is disabled, a dial or a
 * disconnect also starts a timer coroutine on the same strand, which runs a timeout command tagged
 * with a dial generation. The generation, the released list and the phase are touched on the
 * caller's thread, so they go through an atomic or a mutex.
 */
#include "ble/actor/radio_handle.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace qv::ble::actor {

namespace {

ports::RadioCommand command(ports::RadioCommandTag tag, std::string key = {}, ports::BleBytes bytes = {},
                            std::uint64_t generation = 0) {
  return ports::RadioCommand{tag, std::move(key), std::move(bytes), generation};
}

}  // namespace

std::shared_ptr<RadioHandle> RadioHandle::create(std::shared_ptr<gatt::GattPlatform> platform,
                                                 boost::asio::any_io_executor executor, const WaitClock& clock,
                                                 std::weak_ptr<ports::BleRadioReports> reports, RadioOptions options) {
  auto queue = boost::asio::make_strand(std::move(executor));
  // The delegate takes over `platform` below, so a second reference is kept for the bind.
  auto p = platform;
  auto delegate = std::make_shared<RadioDelegate>(std::move(platform), queue, clock, std::move(reports),
                                                  std::move(options));
  // The delegate owns the platform, so the platform gets a weak pointer back; a strong one would
  // keep both alive for good.
  p->bind(queue, std::weak_ptr<gatt::GattEvents>(delegate));
  return std::make_shared<RadioHandle>(std::move(delegate));
}

RadioHandle::RadioHandle(std::shared_ptr<RadioDelegate> delegate) : delegate_(std::move(delegate)) {}

void RadioHandle::post(ports::RadioCommand cmd) {
  boost::asio::post(delegate_->queue(),
                    [d = delegate_, cmd = std::move(cmd)]() mutable { d->run(std::move(cmd)); });
}

void RadioHandle::post_after(std::uint64_t delay_ms, ports::RadioCommand cmd) {
  // The coroutine gets its state as parameters, which live in its own frame. Captures would die
  // with this closure when post_after returns, long before the sleep ends.
  auto wait = [](std::shared_ptr<RadioDelegate> d, std::uint64_t deadline,
                 ports::RadioCommand c) -> boost::asio::awaitable<void> {
    co_await d->clock().sleep_until(deadline);
    d->run(std::move(c));
  };
  // Fixed at the call, so time spent waiting for the queue counts towards the delay: 12000 ms
  // asked for at 1000 ends at 13000, even if the coroutine starts at 1200.
  const std::uint64_t deadline = delegate_->clock().mono_ms() + delay_ms;
  boost::asio::co_spawn(delegate_->queue(), wait(delegate_, deadline, std::move(cmd)), boost::asio::detached);
}

void RadioHandle::set_reports(std::weak_ptr<ports::BleRadioReports> reports) {
  on_queue([reports = std::move(reports)](RadioDelegate& d) { d.set_reports(reports); });
}

void RadioHandle::on_queue(std::function<void(RadioDelegate&)> fn) {
  boost::asio::post(delegate_->queue(), [d = delegate_, fn = std::move(fn)] { fn(*d); });
}

Status RadioHandle::start_advertising(ports::BleBytes beacon) {
  post(command(ports::RadioCommandTag::StartAdvertising, {}, std::move(beacon)));
  return {};
}

Status RadioHandle::stop_advertising() {
  post(command(ports::RadioCommandTag::StopAdvertising));
  return {};
}

Status RadioHandle::start_scan() {
  post(command(ports::RadioCommandTag::StartScan));
  return {};
}

Status RadioHandle::stop_scan() {
  post(command(ports::RadioCommandTag::StopScan));
  return {};
}

Status RadioHandle::connect(std::string peer_key) {
  // fetch_add returns the old value, so a counter at 4 makes this dial 5. Connect and its watchdog
  // carry the same number, which tells this dial's timeout from that of a later one.
  const std::uint64_t gen = delegate_->dial_generation.fetch_add(1) + 1;
  post(command(ports::RadioCommandTag::Connect, peer_key, {}, gen));
  if (!delegate_->adapter_disabled()) {
    post_after(delegate_->timings().dial_watchdog_ms,
               command(ports::RadioCommandTag::DialTimedOut, std::move(peer_key), {}, gen));
  }
  return {};
}

Status RadioHandle::disconnect(std::string peer_key) {
  post(command(ports::RadioCommandTag::Disconnect, peer_key));
  if (!delegate_->adapter_disabled()) {
    // Read without advancing it: the watchdog carries the number of the latest dial, whichever
    // peer that was for.
    const std::uint64_t gen = delegate_->dial_generation.load();
    post_after(delegate_->timings().disconnect_watchdog_ms,
               command(ports::RadioCommandTag::DisconnectTimedOut, std::move(peer_key), {}, gen));
  }
  return {};
}

Status RadioHandle::release_peripheral(std::string conn_id) {
  {
    // Marked before the command is posted: writes the queue handles from
    // now on are dropped until the command has run.
    std::lock_guard lock(delegate_->lists_mu);
    auto& r = delegate_->released;
    if (std::find(r.begin(), r.end(), conn_id) == r.end()) r.push_back(conn_id);
  }
  post(command(ports::RadioCommandTag::ReleasePeripheral, std::move(conn_id)));
  return {};
}

Status RadioHandle::release_central(std::string peer_key) {
  post(command(ports::RadioCommandTag::ReleaseCentral, std::move(peer_key)));
  return {};
}

Status RadioHandle::send(std::string conn_id, ports::BleBytes frame) {
  post(command(ports::RadioCommandTag::Send, std::move(conn_id), std::move(frame)));
  return {};
}

std::optional<std::vector<std::string>> RadioHandle::probe_idle_links() {
  // Both probes run later on the queue, so there is no list to return here; a served central found
  // gone is reported as disconnected.
  post(command(ports::RadioCommandTag::ProbeServedCentrals));
  post(command(ports::RadioCommandTag::ProbeCentralLinks));
  return std::nullopt;
}

std::optional<std::size_t> RadioHandle::served_centrals_ceiling() {
  return delegate_->platform().served_centrals_ceiling();
}

ports::RadioAvail RadioHandle::phase() {
  std::lock_guard lock(delegate_->phase_mu);
  return delegate_->phase;
}

}  // namespace qv::ble::actor
