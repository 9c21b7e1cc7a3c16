#include "core/platform/peer_wifi/peer_wifi_group.h"

namespace qv::platform {

std::string_view addressing_word(GroupAddressing a) {
  switch (a) {
    case GroupAddressing::HostDhcp: return "host-dhcp";
    case GroupAddressing::StaticJoinerIp: return "static-joiner-ip";
    case GroupAddressing::PlatformAssigned: return "platform-assigned";
    case GroupAddressing::LinkLocal: return "link-local";
  }
  return "host-dhcp";
}

GroupAddressing addressing_of_word(std::string_view word) {
  if (word == "link-local") return GroupAddressing::LinkLocal;
  if (word == "platform-assigned") return GroupAddressing::PlatformAssigned;
  if (word == "static-joiner-ip") return GroupAddressing::StaticJoinerIp;
  return GroupAddressing::HostDhcp;
}

std::string_view band_word(WifiBand b) {
  switch (b) {
    case WifiBand::Unknown: return "unknown";
    case WifiBand::Ghz2_4: return "2.4";
    case WifiBand::Ghz5: return "5";
  }
  return "unknown";
}

WifiBand band_of_word(std::string_view word) {
  if (word == "2.4") return WifiBand::Ghz2_4;
  if (word == "5") return WifiBand::Ghz5;
  return WifiBand::Unknown;
}

std::string_view reason_word(PlatformLaneState::Reason r) {
  switch (r) {
    case PlatformLaneState::Reason::RadioOff: return "radio-off";
    case PlatformLaneState::Reason::PermissionMissing: return "permission-missing";
  }
  return "radio-off";
}

std::string_view enable_word(PlatformLaneState::Enable e) {
  switch (e) {
    case PlatformLaneState::Enable::Auto: return "auto";
    case PlatformLaneState::Enable::SystemPrompt: return "system-prompt";
    case PlatformLaneState::Enable::DeepLink: return "deep-link";
    case PlatformLaneState::Enable::Unassisted: return "unassisted";
  }
  return "unassisted";
}

}  // namespace qv::platform
