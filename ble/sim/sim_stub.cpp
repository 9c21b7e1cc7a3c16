// Placeholder bodies: the medium's behaviour arrives in the next commit.
#include "ble/sim/sim_medium.h"
#include "ble/sim/sim_radio.h"

namespace qv::ble::sim {

// Empty, but it has to be a complete type for the unique_ptr in SimMedium to create and destroy
// it.
struct MediumState {};
// Carries just the address, the one thing these SimRadio bodies read back.
struct RadioActor {
  std::string address;
};

std::shared_ptr<SimMedium> SimMedium::create(const WaitClock& clock, SimMediumConfig config) {
  return std::shared_ptr<SimMedium>(new SimMedium(clock, config));
}
SimMedium::SimMedium(const WaitClock& clock, SimMediumConfig config)
    : clock_(clock), config_(config), state_(std::make_unique<MediumState>()) {}
SimMedium::~SimMedium() = default;
// The executor, reports and knobs are unnamed and ignored: nothing is posted and no report is
// made. Addresses are not compared, so adding "A" twice gives two independent radios.
std::shared_ptr<SimRadio> SimMedium::add_radio(std::string address, boost::asio::any_io_executor,
                                               std::weak_ptr<ports::BleRadioReports>, SimRadioKnobs) {
  auto a = std::make_shared<RadioActor>();
  a->address = std::move(address);
  return std::make_shared<SimRadio>(a);
}
// Changes nothing: a radio handed out earlier still answers its address afterwards.
void SimMedium::remove_radio(std::string_view, bool) {}
void SimMedium::set_link_mtu(std::string_view, std::string_view, std::uint16_t) {}
void SimMedium::set_link_silent(std::string_view, std::string_view, bool) {}
void SimMedium::lose_frames(std::string_view, std::string_view, std::size_t) {}
void SimMedium::drop_sends(std::string_view, ports::FrameDropKind, std::size_t) {}
// Has no effect on phase(), which returns a constant.
void SimMedium::set_phase(std::string_view, ports::RadioAvail) {}

SimRadio::SimRadio(std::shared_ptr<RadioActor> actor) : actor_(std::move(actor)) {}
SimRadio::~SimRadio() = default;
// The reference stays valid as long as something holds the actor, as this radio does.
const std::string& SimRadio::address() const { return actor_->address; }
void SimRadio::set_reports(std::weak_ptr<ports::BleRadioReports>) {}
// Stays 0 after connect too, since connect counts nothing here.
std::uint64_t SimRadio::dial_generation() const { return 0; }
// False even when the knobs given to add_radio ask for a disabled adapter.
bool SimRadio::adapter_disabled() const { return false; }
ports::RadioCaps SimRadio::capabilities() { return {}; }
// Returns a default Status, as do the operations below, and no report follows it.
Status SimRadio::start_advertising(ports::BleBytes) { return {}; }
Status SimRadio::stop_advertising() { return {}; }
Status SimRadio::start_scan() { return {}; }
Status SimRadio::stop_scan() { return {}; }
Status SimRadio::connect(std::string) { return {}; }
Status SimRadio::disconnect(std::string) { return {}; }
Status SimRadio::release_peripheral(std::string) { return {}; }
Status SimRadio::release_central(std::string) { return {}; }
Status SimRadio::send(std::string, ports::BleBytes) { return {}; }
// nullopt means no list of lost links is given, not that the list is empty.
std::optional<std::vector<std::string>> SimRadio::probe_idle_links() { return std::nullopt; }
// No limit is given, whatever link_limit the knobs held; the ceiling below does the same.
std::optional<std::size_t> SimRadio::link_limit() { return std::nullopt; }
std::optional<std::size_t> SimRadio::served_centrals_ceiling() { return std::nullopt; }
ports::RadioAvail SimRadio::phase() { return ports::RadioAvail::Available; }

}  // namespace qv::ble::sim
