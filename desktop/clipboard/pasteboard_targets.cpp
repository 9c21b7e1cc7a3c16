#include "desktop/clipboard/pasteboard_targets.h"

#include <algorithm>
#include <cctype>

#include "core/domain/utf8.h"

namespace qv::desktop::clipboard {
namespace {

bool offers(const std::vector<std::string>& targets, std::string_view t) {
  return std::find(targets.begin(), targets.end(), t) != targets.end();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// Splits at LF, dropping a CR before it.
std::vector<std::string_view> uri_lines(std::string_view body) {
  std::vector<std::string_view> lines;
  while (!body.empty()) {
    const auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    body.remove_prefix(nl + 1);
  }
  return lines;
}

std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::optional<std::string> read_text(Pasteboard& board, const std::vector<std::string>& targets) {
  for (const std::string_view t : kTextTargets) {
    if (!offers(targets, t)) continue;
    auto data = board.read(t);
    if (!data) continue;
    if (t == target::kString) return latin1_to_utf8(*data);
    if (is_valid_utf8(*data)) return std::move(*data);
  }
  return std::nullopt;
}

bool uri_list_has_file(Pasteboard& board) {
  const auto body = board.read(target::kUriList);
  return body && !parse_uri_list(*body).empty();
}

}  // namespace

std::optional<std::filesystem::path> file_uri_path(std::string_view uri) {
  if (!starts_with_ci(uri, "file:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !(host.size() == 9 && starts_with_ci(host, "localhost"))) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // A query or fragment is no part of a file's path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  // A raw NUL would end the path early wherever it is handed on.
  if (!rest.starts_with('/') || rest.find('\0') != std::string_view::npos) return std::nullopt;
  std::string path;
  path.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      path.push_back(rest[i]);
      continue;
    }
    const int hi = i + 1 < rest.size() ? hex_value(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hex_value(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    if (byte == '\0') return std::nullopt;
    path.push_back(byte);
    i += 2;
  }
  return std::filesystem::path(std::move(path));
}

std::vector<std::filesystem::path> parse_uri_list(std::string_view body) {
  std::vector<std::filesystem::path> out;
  for (const std::string_view line : uri_lines(body)) {
    if (line.empty() || line.front() == '#') continue;
    if (auto p = file_uri_path(line)) out.push_back(std::move(*p));
  }
  return out;
}

std::vector<std::filesystem::path> parse_gnome_copied_files(std::string_view body) {
  const auto lines = uri_lines(body);
  if (lines.empty() || (lines.front() != "copy" && lines.front() != "cut")) return {};
  std::vector<std::filesystem::path> out;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (auto p = file_uri_path(lines[i])) out.push_back(std::move(*p));
  }
  return out;
}

std::string file_uri_of(const std::filesystem::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (const char ch : path.native()) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = std::isalnum(c) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
    if (keep && c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string gnome_copied_files_of(const std::vector<std::filesystem::path>& paths) {
  std::string out = "copy";
  for (const auto& p : paths) {
    out.push_back('\n');
    out += file_uri_of(p);
  }
  return out;
}

std::string uri_list_of(const std::vector<std::filesystem::path>& paths) {
  std::string out;
  for (const auto& p : paths) {
    out += file_uri_of(p);
    out += "\r\n";
  }
  return out;
}

PasteboardOffer files_offer(const std::vector<std::filesystem::path>& paths) {
  return {{std::string(target::kGnomeCopiedFiles), gnome_copied_files_of(paths)},
          {std::string(target::kUriList), uri_list_of(paths)}};
}

PasteboardOffer lazy_offer(const std::vector<std::filesystem::path>& mount_paths) {
  PasteboardOffer out;
  if (!mount_paths.empty()) out = files_offer(mount_paths);
  out.emplace_back(std::string(target::kSelfClaim), "1");
  return out;
}

bool is_file_target(std::string_view t) { return t == target::kGnomeCopiedFiles || t == target::kUriList; }

PasteboardKind pasteboard_read_text(Pasteboard& board) {
  const auto targets = board.targets();
  if (!targets || targets->empty()) return pasteboard_kind::Skip{};
  if (offers(*targets, target::kSelfClaim)) return pasteboard_kind::Skip{};
  for (const std::string_view t : {target::kKdePasswordHint, target::kConcealed, target::kAutoGenerated}) {
    if (offers(*targets, t)) return pasteboard_kind::Skip{};
  }
  if (offers(*targets, target::kGnomeCopiedFiles)) return pasteboard_kind::Files{};
  // A browser's copy of an image or a link offers a uri-list of web links:
  // that is no file copy, so its text or image is looked at next.
  if (offers(*targets, target::kUriList) && uri_list_has_file(board)) return pasteboard_kind::Files{};
  const bool has_text = std::any_of(std::begin(kTextTargets), std::end(kTextTargets),
                                    [&](std::string_view t) { return offers(*targets, t); });
  if (has_text) {
    if (auto text = read_text(board, *targets)) return pasteboard_kind::Text{std::move(*text)};
    return pasteboard_kind::Skip{};
  }
  if (offers(*targets, target::kPng) || offers(*targets, target::kTiff)) return pasteboard_kind::Image{};
  return pasteboard_kind::Skip{};
}

std::vector<std::filesystem::path> read_pasteboard_files(Pasteboard& board) {
  const auto targets = board.targets();
  if (!targets || offers(*targets, target::kSelfClaim)) return {};
  if (offers(*targets, target::kGnomeCopiedFiles)) {
    if (auto body = board.read(target::kGnomeCopiedFiles)) {
      auto paths = parse_gnome_copied_files(*body);
      if (!paths.empty()) return paths;
    }
  }
  if (offers(*targets, target::kUriList)) {
    if (auto body = board.read(target::kUriList)) return parse_uri_list(*body);
  }
  return {};
}

}  // namespace qv::desktop::clipboard
