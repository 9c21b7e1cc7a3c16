/*
 * Turns command-line arguments into at most one share code and keeps it in a single process-wide
 * slot until it is taken. A forwarded launch runs through handle_deep_links, which scans the
 * arguments, emits the code, stores it and then asks for the main window to be raised.
 */
#include "desktop/state/deep_link.h"

#include <cstdio>

#include "core/domain/named_mutex.h"
#include <fmt/format.h>

#include "core/obs/log.h"

namespace qv::desktop {
namespace {

NamedMutex<std::optional<std::string>>& pending_deep_link() {
  static NamedMutex<std::optional<std::string>> slot{"pending deep link lock"};
  return slot;
}

bool is_share_code_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::optional<std::string> share_code_of(std::string_view arg) {
  if (!arg.starts_with(kShareLinkPrefix)) return std::nullopt;
  std::string_view rest = arg.substr(kShareLinkPrefix.size());
  // The cut comes before the slashes are stripped: "AbC123//?x=1" becomes "AbC123//" and then
  // "AbC123". With neither mark present, find_first_of gives npos and substr keeps the whole text.
  rest = rest.substr(0, rest.find_first_of("?#"));
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest.size() > 32) return std::nullopt;
  for (char c : rest) {
    if (!is_share_code_char(c)) return std::nullopt;
  }
  return std::string(rest);
}

}  // namespace

std::optional<std::string> find_share_code(std::span<const std::string> args) {
  for (const auto& arg : args) {
    if (auto code = share_code_of(arg)) return code;
  }
  return std::nullopt;
}

void set_pending_deep_link(std::string code) {
  pending_deep_link().with([&](auto& slot) { slot = std::move(code); });
}

std::optional<std::string> take_deep_link() {
  return pending_deep_link().with([](auto& slot) {
    std::optional<std::string> out = std::move(slot);
    // Moving from an optional leaves it engaged, so without the reset a second take would return a
    // moved-from string instead of nullopt.
    slot.reset();
    return out;
  });
}

void handle_deep_links(DeepLinkHost& host, std::span<const std::string> args, std::string_view /*cwd*/) {
  if (auto code = find_share_code(args)) {
    // The code is letters and digits only, so it needs no JSON escaping.
    const std::string payload = "{\"share_id\":\"" + *code + "\"}";
    if (auto err = host.emit_event("onShareLink", payload)) {
      std::fprintf(stderr, "[quorvane] failed to emit event '%s': %s\n", "onShareLink", err->c_str());
    }
    set_pending_deep_link(std::move(*code));
  }
  // A launch without a link gets here too, so starting the program again still raises the window.
  if (!host.has_main_window()) return;
  for (std::string_view request : {"show", "unminimize", "set_focus"}) {
    if (auto err = host.main_window_request(request)) {
      log::warn("qv::desktop::deep_link", fmt::format("single-instance raise: {} failed: {}", request, *err));
    }
  }
}

}  // namespace qv::desktop
