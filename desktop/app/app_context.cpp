/*
 * Assembles the desktop program's configuration from compile-time constants and the embedded asset
 * tables, and answers lookups against them. generate_app_context drives the rest: it parses the
 * version, lists the windows, points at the painted icon, builds the content policy and checks the
 * development address, stopping at the first value that does not parse. Asset lookup and the
 * built-in permission check work on constant tables and can be called without a context.
 */
#include "desktop/app/app_context.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <brotli/decode.h>

namespace qv::desktop {
namespace {

// Parses one decimal number, for version parts and also for the development port. Signs, spaces,
// trailing characters and leading zeros are refused, so "0" passes and "01" does not; a value too
// large for unsigned fails through ec.
Result<unsigned> semver_part(std::string_view part) {
  unsigned v = 0;
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return fail(ErrorKind::InvalidArgument, "version: bad number");
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc{} || p != part.data() + part.size()) return fail(ErrorKind::InvalidArgument, "version: bad number");
  return v;
}

RgbaIcon paint_default_icon() {
  RgbaIcon px{};
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    // Pixels lie row by row, four bytes each: x = 1, y = 2 starts at (2 * 32 + 1) * 4 = 260. There
    // is no bounds check, so callers must keep both coordinates within 0..31.
    auto* p = &px[static_cast<std::size_t>((y * kIconSide + x) * 4)];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  };
  constexpr double kRadius = 6.0;
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      // Rounded square: outside the corner circles stays transparent.
      const double cx = std::clamp(x + 0.5, kRadius, kIconSide - kRadius);
      // Clamping the pixel centre into 6..26 gives the nearest point of the inner square. Along
      // the edges the distance stays small; only in corners can it pass the radius. Pixel (0, 0)
      // is about 7.8 away and stays transparent, (2, 2) is about 4.9 away and is painted.
      const double cy = std::clamp(y + 0.5, kRadius, kIconSide - kRadius);
      const bool inside = std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= kRadius;
      if (inside) put(x, y, 0x10, 0x10, 0x13, 0xff);
    }
  }
  const auto lime = [&](int x, int y) { put(x, y, 0xd1, 0xff, 0x3a, 0xff); };
  // Upper arrow to the right, lower arrow to the left.
  for (int x = 8; x <= 22; ++x) lime(x, 11), lime(x, 12);
  for (int i = 0; i < 5; ++i) lime(22 - i, 7 + i), lime(22 - i, 16 - i), lime(23 - i, 7 + i), lime(23 - i, 16 - i);
  for (int x = 9; x <= 23; ++x) lime(x, 19), lime(x, 20);
  for (int i = 0; i < 5; ++i) lime(9 + i, 15 + i), lime(9 + i, 24 - i), lime(8 + i, 15 + i), lime(8 + i, 24 - i);
  // Corner dots.
  for (auto [x, y] : {std::pair{4, 4}, std::pair{27, 4}, std::pair{4, 27}, std::pair{27, 27}}) {
    // Each dot is 2 x 2 with the listed pair as its upper left pixel, so the last one reaches (28,
    // 28).
    lime(x, y), lime(x + 1, y), lime(x, y + 1), lime(x + 1, y + 1);
  }
  return px;
}

// One command with a permission column per window label; a further window needs a column here and
// a branch in builtin_allowed.
struct BuiltinRule {
  std::string_view command;
  bool main;
  bool quicksend;
};

// The built-ins this shell implements, and who may call them. Everything else
// of the framework's table (menus, trays, images, paths...) has no caller in the
// page and no implementation here, so it is refused like any unknown name.
constexpr std::array kBuiltinRules = std::to_array<BuiltinRule>({
    {"event.emit", true, true},
    {"event.emit_to", true, true},
    {"event.listen", true, true},
    {"event.unlisten", true, true},
    {"dialog.message", true, true},
    {"dialog.open", true, true},
    {"window.label", true, true},
    {"window.hide", false, true},
    {"drop.take_files", true, false},
});

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  SemVer out;
  const auto a = text.find('.');
  // With no first dot, b becomes npos as well, so the one test below covers zero dots and one dot.
  const auto b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return fail(ErrorKind::InvalidArgument, "version: not MAJOR.MINOR.PATCH");
  auto major = semver_part(text.substr(0, a));
  auto minor = semver_part(text.substr(a + 1, b - a - 1));
  auto patch = semver_part(text.substr(b + 1));
  if (!major || !minor || !patch) return fail(ErrorKind::InvalidArgument, "version: not MAJOR.MINOR.PATCH");
  out.major = *major, out.minor = *minor, out.patch = *patch;
  return out;
}

// The comparison is case-sensitive, and the order of the woff lines does not matter because the
// whole ending must match.
std::string_view content_type_for(std::string_view path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (path.ends_with(".woff2")) return "font/woff2";
  if (path.ends_with(".woff")) return "font/woff";
  return "application/octet-stream";
}

// Unpacks the entry anew on each call. nullopt stands for an unknown path and also for an entry
// that cannot be unpacked. The bytes are owned by the result, while content_type still points at
// the table's text.
std::optional<Asset> find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  auto it = std::find_if(table.begin(), table.end(), [&](const EmbeddedAsset& a) { return a.path == path; });
  if (it == table.end()) return std::nullopt;
  Asset out{{}, it->content_type};
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  size_t avail_in = it->compressed.size();
  const std::uint8_t* next_in = it->compressed.data();
  std::uint8_t buf[16384];
  BrotliDecoderResult r;
  // All input is given at the start, and the decoder moves next_in and avail_in along itself. The
  // output window is reset each round, and only the part up to next_out is appended.
  do {
    size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.bytes.insert(out.bytes.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  // Destroyed before the result is examined, so a failed decode frees the state too.
  BrotliDecoderDestroyInstance(st);
  // Truncated data ends the loop asking for more input, which counts as failure here, so partial
  // bytes are never returned.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::string content_security_policy(std::span<const std::string_view> style_hashes) {
  std::string styles = "'self'";
  // A hash is added as it stands after a space, so it must already carry its single quotes.
  for (auto h : style_hashes) styles += " " + std::string(h);
  // Everything starts from 'none' and is opened kind by kind. The hashes widen style-src alone;
  // scripts must come from the page's own origin.
  return "default-src 'none'; script-src 'self'; style-src " + styles +
         "; font-src 'self' data:; img-src 'self' data:; connect-src 'self'; base-uri 'none'; form-action 'none'";
}

// Painted on the first call; initialisation of a function static is thread-safe, and the address
// stays fixed, which lets AppContext keep a plain pointer.
const RgbaIcon& default_window_icon() {
  static const RgbaIcon icon = paint_default_icon();
  return icon;
}

// The first row with the command decides. For "window.hide" that gives true to "quicksend" and
// false to "main"; a label other than these two is refused even for a listed command.
bool builtin_allowed(std::string_view label, std::string_view command) {
  for (const auto& rule : kBuiltinRules) {
    if (rule.command != command) continue;
    if (label == "main") return rule.main;
    if (label == "quicksend") return rule.quicksend;
    return false;
  }
  return false;
}

Result<AppContext> generate_app_context() {
  AppContext ctx;
  ctx.product_name = std::string(kProductName);
  auto version = parse_semver(kVersion);
  if (!version) return std::unexpected(version.error());
  ctx.version = *version;
  ctx.version_text = std::string(kVersion);
  ctx.identifier = std::string(kBundleIdentifier);
  // The three flags are visible, resizable and always on top: the main window starts shown, the
  // quick send window starts hidden, has a fixed size and floats above others.
  ctx.windows = {
      {"main", "quorvane", 980, 720, true, true, false},
      {"quicksend", "Quick send", 420, 560, false, false, true},
  };
  ctx.default_icon = &default_window_icon();
  ctx.assets = embedded_assets();
  ctx.script_hashes = embedded_script_hashes();
  ctx.content_security_policy = content_security_policy(embedded_style_hashes());
  // The development server's address is configuration too: check it parses.
  constexpr std::string_view kHttp = "http://";
  std::string_view dev = kDevServerUrl;
  if (!dev.starts_with(kHttp)) return fail(ErrorKind::InvalidArgument, "dev server url: not http");
  dev.remove_prefix(kHttp.size());
  const auto colon = dev.rfind(':');
  if (colon == std::string_view::npos) return fail(ErrorKind::InvalidArgument, "dev server url: no port");
  ctx.dev_server_host = std::string(dev.substr(0, colon));
  auto port = semver_part(dev.substr(colon + 1));
  // semver_part accepts 0 and values above 65535, so the port range is checked here.
  if (!port || *port == 0 || *port > 65535) return fail(ErrorKind::InvalidArgument, "dev server url: bad port");
  ctx.dev_server_port = static_cast<int>(*port);
  return ctx;
}

}  // namespace qv::desktop
