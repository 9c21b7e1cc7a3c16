// Names the shell freezes: its thread names, log targets, the folder and
// marker names in the data folder, and the version the front end is told.
#pragma once

#include <string_view>

#include "core/domain/versions.h"

namespace qv::desktop::names {

// The version `core_version` answers.
inline constexpr std::string_view kShellCoreVersion = kAppVersion;

// One thread per asynchronous call (Linux keeps "qv-desktop-offl").
inline constexpr std::string_view kOffloadThread = "qv-desktop-offload";
// The two threads of the shell's async runtime.
inline constexpr std::string_view kAsyncThread = "qv-desktop-async";
// The network-cost monitor's netlink reader.
inline constexpr std::string_view kNetCostThread = "qv-net-cost";

inline constexpr std::string_view kCommandsTarget = "qv::desktop::commands";
inline constexpr std::string_view kStateTarget = "qv::desktop::state";
inline constexpr std::string_view kNetCostTarget = "qv::desktop::net_cost";

inline constexpr std::string_view kDataFolderEnv = "QV_DATA_HOME";
inline constexpr std::string_view kBundleId = "com.quorvane.app";
inline constexpr std::string_view kFallbackDataFolder = "quorvane-data";
inline constexpr std::string_view kQuitOnCloseMarker = "quit-on-close";
inline constexpr std::string_view kDefaultDownloads = "downloads";

inline constexpr std::string_view kCoreNotInitialised = "core not initialised (call new_core first)";
inline constexpr std::string_view kOffloadChannelClosed = "channel closed";

}  // namespace qv::desktop::names
