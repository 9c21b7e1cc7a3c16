/*
 * Holds the tables the radios share: who is on the medium, who advertises or scans, which links
 * exist, and the fault knobs. The knob setters only write an entry under the mutex; radios reach
 * the same tables through state(). remove_radio and set_phase find the radio's actor under the
 * lock but act on it after letting go, so no radio code runs with the tables held. Radios are
 * registered weakly, so the medium does not keep them alive.
 */
#include "ble/sim/sim_medium.h"

#include <algorithm>

#include "ble/sim/sim_internal.h"
#include "ble/sim/sim_radio.h"
#include "core/obs/fatal.h"

namespace qv::ble::sim {

// Sorts the pair so both orders meet in one entry: ("B", "A") and ("A", "B") both give ("A", "B").
LinkKey unordered_key(std::string_view a, std::string_view b) {
  return a < b ? LinkKey(std::string(a), std::string(b)) : LinkKey(std::string(b), std::string(a));
}

std::shared_ptr<SimMedium> SimMedium::create(const WaitClock& clock, SimMediumConfig config) {
  // Plain new, because make_shared cannot reach the private constructor. The shared_ptr must exist
  // before add_radio calls shared_from_this().
  return std::shared_ptr<SimMedium>(new SimMedium(clock, config));
}

SimMedium::SimMedium(const WaitClock& clock, SimMediumConfig config)
    : clock_(clock), config_(config), state_(std::make_unique<MediumState>()) {}

// Defined here because destroying the unique_ptr needs MediumState complete, and the header only
// declares it.
SimMedium::~SimMedium() = default;

std::shared_ptr<SimRadio> SimMedium::add_radio(std::string address, boost::asio::any_io_executor executor,
                                               std::weak_ptr<ports::BleRadioReports> reports, SimRadioKnobs knobs) {
  // A knob that is set wins over the environment. It has to be read before knobs is moved into the
  // actor below.
  const bool disabled = knobs.disable_adapter.value_or(ports::ble_adapter_disabled());
  auto actor = std::make_shared<RadioActor>(shared_from_this(), address, std::move(executor), std::move(reports),
                                            std::move(knobs), disabled);
  std::lock_guard lock(state_->mu);
  auto [it, fresh] = state_->radios.try_emplace(address, actor);
  // An expired entry belongs to a radio destroyed without remove_radio, so its address can be
  // taken again; a live one is fatal.
  if (!fresh) {
    if (!it->second.expired()) fatal("sim medium: address already on the medium: " + address);
    it->second = actor;
  }
  return std::make_shared<SimRadio>(std::move(actor));
}

void SimMedium::remove_radio(std::string_view address, bool tell_peers) {
  std::vector<LinkKey> gone;
  std::shared_ptr<RadioActor> actor;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->radios.find(address); it != state_->radios.end()) {
      // Null when the radio was already destroyed; its entries are still cleared, but no peer is
      // told.
      actor = it->second.lock();
      state_->radios.erase(it);
    }
    if (auto it = state_->advertisers.find(address); it != state_->advertisers.end()) state_->advertisers.erase(it);
    if (auto it = state_->scanners.find(address); it != state_->scanners.end()) state_->scanners.erase(it);
    for (auto it = state_->links.begin(); it != state_->links.end();) {
      if (it->first == address || it->second == address) {
        gone.push_back(*it);
        // erase returns the next link, so the loop advances only in the other branch. The key was
        // copied first because erasing destroys it.
        it = state_->links.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (actor) actor->on_medium = false;
  if (!tell_peers || !actor) return;
  // The other ends notice the loss as a supervision timeout would tell them.
  for (const auto& [central, peripheral] : gone) {
    // Links are stored as (central, peripheral). For ("A", "B"), removing A tells B its central is
    // gone, while removing B tells A its peripheral is gone. The lambdas copy the address, as they
    // may run after gone is destroyed.
    if (central == address) {
      actor->deliver(peripheral, [c = central](RadioActor& p) { p.on_central_gone(c); });
    } else {
      actor->deliver(central, [p = peripheral](RadioActor& c) { c.on_peripheral_gone(p); });
    }
  }
}

void SimMedium::set_link_mtu(std::string_view a, std::string_view b, std::uint16_t mtu) {
  std::lock_guard lock(state_->mu);
  state_->mtu[unordered_key(a, b)] = mtu;
}

void SimMedium::set_link_silent(std::string_view a, std::string_view b, bool silent) {
  std::lock_guard lock(state_->mu);
  if (silent) {
    state_->silent.insert(unordered_key(a, b));
  } else {
    state_->silent.erase(unordered_key(a, b));
  }
}

void SimMedium::lose_frames(std::string_view from, std::string_view to, std::size_t count) {
  std::lock_guard lock(state_->mu);
  // The key is directed, so A to B leaves B to A alone. The count replaces what was left: 3 and
  // then 1 leaves 1.
  state_->lose[LinkKey(std::string(from), std::string(to))] = count;
}

void SimMedium::drop_sends(std::string_view from, ports::FrameDropKind kind, std::size_t count) {
  std::lock_guard lock(state_->mu);
  // One entry per sender, so a later call replaces both the kind and the remaining count.
  state_->drops[std::string(from)] = {kind, count};
}

void SimMedium::set_phase(std::string_view address, ports::RadioAvail phase) {
  std::shared_ptr<RadioActor> actor;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->radios.find(address); it != state_->radios.end()) actor = it->second.lock();
  }
  // Posted, so the phase changes on the radio's own queue, in turn with its commands. An unknown
  // address is ignored.
  if (actor) actor->post([phase](RadioActor& a) { a.set_phase(phase); });
}

}  // namespace qv::ble::sim
