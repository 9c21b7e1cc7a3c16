// Reading NetworkManager's objects over D-Bus: typed properties, object
// lists and what one settings connection is. Every call blocks on the bus.
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

#include "desktop/peer_wifi/nm/nm_profiles.h"

namespace qv::desktop::nm_bus {

inline constexpr const char* kNm = "org.freedesktop.NetworkManager";
inline constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
inline constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
inline constexpr const char* kSettingsIface = "org.freedesktop.NetworkManager.Settings";
inline constexpr const char* kConnectionIface = "org.freedesktop.NetworkManager.Settings.Connection";
inline constexpr const char* kDeviceIface = "org.freedesktop.NetworkManager.Device";
inline constexpr const char* kWirelessIface = "org.freedesktop.NetworkManager.Device.Wireless";
inline constexpr const char* kActiveIface = "org.freedesktop.NetworkManager.Connection.Active";
inline constexpr const char* kIp4Iface = "org.freedesktop.NetworkManager.IP4Config";
inline constexpr const char* kIp6Iface = "org.freedesktop.NetworkManager.IP6Config";
inline constexpr guint32 kConnectionFlagUnsaved = 0x1;
inline constexpr guint32 kConnectionFlagVolatile = 0x4;

std::optional<std::string> prop_text(GDBusConnection* bus, const std::string& path, const char* iface,
                                     const char* name);
std::optional<guint32> prop_u32(GDBusConnection* bus, const std::string& path, const char* iface, const char* name);
std::optional<bool> prop_bool(GDBusConnection* bus, const std::string& path, const char* iface, const char* name);
// An object path property; none for "/" (NetworkManager's empty reference).
std::optional<std::string> prop_object(GDBusConnection* bus, const std::string& path, const char* iface,
                                       const char* name);
// The device's IPv4 or IPv6 addresses with their prefixes.
std::vector<NmAddress> addresses_of(GDBusConnection* bus, const std::string& device, bool ipv6);
// The object paths of an "(ao)" reply.
std::vector<std::string> object_list(GVariant* reply);

struct ProfileFacts {
  std::string id;
  std::optional<std::string> ssid;
  bool unsaved = false;
};
// What one settings connection is; none when it cannot be read.
std::optional<ProfileFacts> profile_facts(GDBusConnection* bus, const std::string& path);

}  // namespace qv::desktop::nm_bus
