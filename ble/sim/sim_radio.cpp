/*
 * Turns the radio operations into RadioCommands that the actor's run() carries out on its queue.
 * The Status returned is the same whatever becomes of the command; outcomes arrive later as
 * reports. connect and disconnect also arm a timed command carrying a dial generation, so that a
 * late timeout can be told from a newer dial. State read directly from the caller's thread is
 * either fixed, atomic or behind its own mutex.
 */
#include "ble/sim/sim_radio.h"

#include <algorithm>

#include "ble/sim/sim_internal.h"

namespace qv::ble::sim {

namespace {

void post_command(const std::shared_ptr<RadioActor>& actor, ports::RadioCommand cmd) {
  // The lambda is mutable so that the command can be moved on into run() rather than copied.
  actor->post([cmd = std::move(cmd)](RadioActor& a) mutable { a.run(std::move(cmd)); });
}

// The defaults fill the fields a command does not use; generation 0 never names a dial, since
// connect starts at 1.
ports::RadioCommand command(ports::RadioCommandTag tag, std::string key = {}, ports::BleBytes bytes = {},
                            std::uint64_t generation = 0) {
  return ports::RadioCommand{tag, std::move(key), std::move(bytes), generation};
}

}  // namespace

SimRadio::SimRadio(std::shared_ptr<RadioActor> actor) : actor_(std::move(actor)) {}
SimRadio::~SimRadio() = default;

const std::string& SimRadio::address() const { return actor_->address; }

void SimRadio::set_reports(std::weak_ptr<ports::BleRadioReports> reports) {
  // Assigned on the queue, so it takes its turn with the commands and never changes the target in
  // the middle of one.
  actor_->post([reports = std::move(reports)](RadioActor& a) { a.reports = reports; });
}

std::uint64_t SimRadio::dial_generation() const { return actor_->dial_gen.load(); }
bool SimRadio::adapter_disabled() const { return actor_->disabled; }

ports::RadioCaps SimRadio::capabilities() { return actor_->knobs.caps; }

Status SimRadio::start_advertising(ports::BleBytes beacon) {
  post_command(actor_, command(ports::RadioCommandTag::StartAdvertising, {}, std::move(beacon)));
  return {};
}

Status SimRadio::stop_advertising() {
  post_command(actor_, command(ports::RadioCommandTag::StopAdvertising));
  return {};
}

Status SimRadio::start_scan() {
  post_command(actor_, command(ports::RadioCommandTag::StartScan));
  return {};
}

Status SimRadio::stop_scan() {
  post_command(actor_, command(ports::RadioCommandTag::StopScan));
  return {};
}

Status SimRadio::connect(std::string peer_key) {
  // Taken before posting, so dial_generation() shows it as soon as connect returns. The counter is
  // per radio, not per peer: dialing B and then C gives 1 and 2.
  const std::uint64_t gen = actor_->dial_gen.fetch_add(1) + 1;
  // peer_key is copied here because the watchdog below still needs it.
  post_command(actor_, command(ports::RadioCommandTag::Connect, peer_key, {}, gen));
  if (!actor_->disabled) {
    // The deadline counts from this call, not from when the queue runs the command. With a 12000
    // ms watchdog, dials at 0 and 6000 time out at 12000 and 18000; the first timeout carries
    // generation 1 and leaves dial 2 alone.
    const std::uint64_t at = actor_->medium->clock().mono_ms() + actor_->knobs.timings.radio_dial_watchdog_ms;
    actor_->at(at, [peer = std::move(peer_key), gen](RadioActor& a) {
      a.run(command(ports::RadioCommandTag::DialTimedOut, peer, {}, gen));
    });
  }
  return {};
}

Status SimRadio::disconnect(std::string peer_key) {
  post_command(actor_, command(ports::RadioCommandTag::Disconnect, peer_key));
  if (!actor_->disabled) {
    // Disconnecting starts no new generation; it notes the current one, and any later connect gets
    // a higher number.
    const std::uint64_t gen = actor_->dial_gen.load();
    const std::uint64_t at = actor_->medium->clock().mono_ms() + actor_->knobs.timings.radio_disconnect_watchdog_ms;
    actor_->at(at, [peer = std::move(peer_key), gen](RadioActor& a) {
      a.run(command(ports::RadioCommandTag::DisconnectTimedOut, peer, {}, gen));
    });
  }
  return {};
}

Status SimRadio::release_peripheral(std::string conn_id) {
  {
    // Marked before the command is posted, so writes the queue handles
    // from now on are dropped until the command has run.
    std::lock_guard lock(actor_->lists_mu);
    auto& r = actor_->released;
    // Marked once, however often release is called before the command runs.
    if (std::find(r.begin(), r.end(), conn_id) == r.end()) r.push_back(conn_id);
  }
  // conn_id can be moved only now, after the list has taken its copy.
  post_command(actor_, command(ports::RadioCommandTag::ReleasePeripheral, std::move(conn_id)));
  return {};
}

Status SimRadio::release_central(std::string peer_key) {
  post_command(actor_, command(ports::RadioCommandTag::ReleaseCentral, std::move(peer_key)));
  return {};
}

Status SimRadio::send(std::string conn_id, ports::BleBytes frame) {
  post_command(actor_, command(ports::RadioCommandTag::Send, std::move(conn_id), std::move(frame)));
  return {};
}

std::optional<std::vector<std::string>> SimRadio::probe_idle_links() {
  // One probe for each role this radio can hold in a link. Neither has run yet on return, so the
  // answer is nullopt and links found gone are reported as lost.
  post_command(actor_, command(ports::RadioCommandTag::ProbeServedCentrals));
  post_command(actor_, command(ports::RadioCommandTag::ProbeCentralLinks));
  return std::nullopt;
}

std::optional<std::size_t> SimRadio::link_limit() { return actor_->knobs.link_limit; }
std::optional<std::size_t> SimRadio::served_centrals_ceiling() { return actor_->knobs.served_centrals_ceiling; }

ports::RadioAvail SimRadio::phase() {
  // Callers are not on the radio's queue, so the phase is read under its own mutex.
  std::lock_guard lock(actor_->phase_mu);
  return actor_->phase;
}

}  // namespace qv::ble::sim
