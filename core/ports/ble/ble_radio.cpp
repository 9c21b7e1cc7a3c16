#include "core/ports/ble/ble_radio.h"

#include <cstdlib>

namespace qv::ports {

std::string_view radio_avail_name(RadioAvail a) {
  switch (a) {
    case RadioAvail::Available: return "available";
    case RadioAvail::Off: return "off";
    case RadioAvail::Denied: return "denied";
    case RadioAvail::NoApi: return "no-api";
  }
  return "off";
}

std::string_view frame_drop_kind_name(FrameDropKind k) {
  switch (k) {
    case FrameDropKind::NoLink: return "no-link";
    case FrameDropKind::TooLarge: return "too-large";
    case FrameDropKind::QueueFull: return "queue-full";
  }
  return "no-link";
}

std::string_view radio_command_name(RadioCommandTag t) {
  switch (t) {
    case RadioCommandTag::StartAdvertising: return "StartAdvertising";
    case RadioCommandTag::StopAdvertising: return "StopAdvertising";
    case RadioCommandTag::StartScan: return "StartScan";
    case RadioCommandTag::StopScan: return "StopScan";
    case RadioCommandTag::Connect: return "Connect";
    case RadioCommandTag::Disconnect: return "Disconnect";
    case RadioCommandTag::ReleasePeripheral: return "ReleasePeripheral";
    case RadioCommandTag::ReleaseCentral: return "ReleaseCentral";
    case RadioCommandTag::Send: return "Send";
    case RadioCommandTag::DialTimedOut: return "DialTimedOut";
    case RadioCommandTag::DisconnectTimedOut: return "DisconnectTimedOut";
    case RadioCommandTag::ProbeServedCentrals: return "ProbeServedCentrals";
    case RadioCommandTag::ProbeCentralLinks: return "ProbeCentralLinks";
  }
  return "?";
}

bool ble_adapter_disabled() { return std::getenv(kBleDisableAdapterEnv) != nullptr; }

}  // namespace qv::ports
