// The fixed configuration the desktop program is built with: identity, the two
// windows, the default icon, the embedded front end with its hashes, and the
// table of framework built-ins each window may call. Built once, read-only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/versions.h"

namespace qv::desktop {

inline constexpr std::string_view kProductName = "quorvane";
inline constexpr std::string_view kVersion = kAppVersion;
inline constexpr std::string_view kBundleIdentifier = "com.quorvane.app";
inline constexpr std::string_view kBuildName = "quorvane-desktop";
inline constexpr std::string_view kDevServerUrl = "http://127.0.0.1:1420";
inline constexpr std::string_view kAppScheme = "quorvane";
// The page's origin: every window loads kAppOrigin + "/index.html".
inline constexpr std::string_view kAppOrigin = "quorvane://app";

struct SemVer {
  unsigned major = 0, minor = 0, patch = 0;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// "MAJOR.MINOR.PATCH" with no pre-release or build part; InvalidArgument otherwise.
Result<SemVer> parse_semver(std::string_view text);

struct WindowConfig {
  std::string label;
  std::string title;
  int width = 0;
  int height = 0;
  bool visible = true;
  bool resizable = true;
  bool always_on_top = false;
};

// One file of the built front end, stored Brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;          // "/index.html", "/assets/index-XXXXXXXX.js"
  std::string_view content_type;  // from the extension
  std::span<const std::uint8_t> compressed;
};

struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string_view content_type;
};

inline constexpr int kIconSide = 32;
using RgbaIcon = std::array<std::uint8_t, kIconSide * kIconSide * 4>;

struct AppContext {
  std::string product_name;
  SemVer version;
  std::string version_text;
  std::string identifier;
  std::vector<WindowConfig> windows;
  const RgbaIcon* default_icon = nullptr;
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_hashes;  // "'sha256-<base64>'"
  std::string content_security_policy;
  std::string dev_server_host;  // parsed from kDevServerUrl
  int dev_server_port = 0;
};

// Builds the context. A value that fails to parse is a build defect: the
// caller's context thread ends the program. Any thread.
Result<AppContext> generate_app_context();

// The decompressed bytes of `path` (exact match) and its content type; nullopt
// for a path that is not in the table. Any thread.
std::optional<Asset> find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// Content type by extension: .html, .js, .css, .woff, .woff2; else octet-stream.
std::string_view content_type_for(std::string_view path);

// The policy every page response carries.
std::string content_security_policy(std::span<const std::string_view> style_hashes);

// The default window icon: 32 x 32 RGBA, 4,096 bytes.
const RgbaIcon& default_window_icon();

// True when the window labelled `label` may call the framework built-in `command`
// ("<module>.<command>", e.g. "window.hide"). Unknown commands are refused.
bool builtin_allowed(std::string_view label, std::string_view command);

// The generated table of the built front end (app_assets.cpp, written at build time).
std::span<const EmbeddedAsset> embedded_assets();
std::span<const std::string_view> embedded_script_hashes();
std::span<const std::string_view> embedded_style_hashes();

}  // namespace qv::desktop
