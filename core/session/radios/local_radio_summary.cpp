#include "core/session/radios/local_radio_summary.h"

#include "core/wires/lan_discovery/local_ipv4.h"

namespace qv::session {
namespace detail_local_radio_summary {

RadioCode of_power(const std::function<std::optional<bool>()>& source) {
  if (!source) return RadioCode::Unknown;
  const auto on = source();
  if (!on) return RadioCode::Unknown;
  return *on ? RadioCode::On : RadioCode::Off;
}

}  // namespace detail_local_radio_summary

RadioSources platform_radio_sources() {
  RadioSources s;
  s.has_lan_ipv4 = [] { return lan::probe_local_ipv4().has_value(); };
  return s;
}

RadioSummary local_radio_summary(const RadioSources& sources) {
  RadioSummary r;
  if (sources.has_lan_ipv4) r.lan = sources.has_lan_ipv4() ? RadioCode::On : RadioCode::Off;
  r.wifi = detail_local_radio_summary::of_power(sources.wifi_powered);
  r.bluetooth = detail_local_radio_summary::of_power(sources.bluetooth_powered);
  return r;
}

}  // namespace qv::session
