// Share links ("quorvane://s/<code>") on the command line: the scan that start-up
// and a forwarded second launch share, and the pending code the front end takes.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qv::desktop {

inline constexpr std::string_view kShareLinkPrefix = "quorvane://s/";

// The first argument, in order, that is a share link with a valid code (1 to 32
// ASCII letters and digits, after cutting at "?" or "#" and removing trailing
// "/"); nullopt when none is. Never fails; any thread.
std::optional<std::string> find_share_code(std::span<const std::string> args);

// Replaces the pending share-link code under "pending deep link lock".
void set_pending_deep_link(std::string code);

// Takes the pending code out, leaving none; nullopt when none is pending.
std::optional<std::string> take_deep_link();

// What a forwarded launch may ask of the running program.
class DeepLinkHost {
 public:
  virtual ~DeepLinkHost() = default;
  // Emits a program event to the pages; an error text when delivery failed.
  virtual std::optional<std::string> emit_event(std::string_view name, std::string_view payload_json) = 0;
  // False when there is no window labelled "main".
  virtual bool has_main_window() = 0;
  // One window request ("show", "unminimize", "set_focus") on "main"; an error text when it failed.
  virtual std::optional<std::string> main_window_request(std::string_view request) = 0;
};

// A second launch's arguments: emits "onShareLink" {"share_id": code} for the
// first valid code, stores it (also when the emit failed), then raises "main".
// The working folder is not used. Never fails; on the main thread.
void handle_deep_links(DeepLinkHost& host, std::span<const std::string> args, std::string_view cwd);

}  // namespace qv::desktop
