// The text output's filter: comma-separated directives "target=level",
// "target" or "level". A directive's target matches an event target made of the
// same "::" segments followed by more ("qv" matches "qv" and "qv::svc::x", not
// "qv_core" or "quorvane_desktop"); among matching directives the one with the
// longest target decides, and a bare level applies to every target. An event no
// directive matches is not written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/obs/log.h"

namespace qv::obs {

class LogFilter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    // The most verbose level let through; nullopt for "off". Trace is accepted
    // when parsed but the build emits nothing below debug.
    std::optional<log::Level> max;
  };

  // Parses a directive list. Empty items (and surrounding spaces) are skipped,
  // so "" yields a filter with no directives. nullopt when any directive is
  // malformed: an unknown level name, an empty target before "=", or a target
  // holding anything but letters, digits, "_", "-", "." and ":".
  static std::optional<LogFilter> parse(std::string_view text);

  // The filter for the variable's value: the parsed directives when `env` is set,
  // valid UTF-8 and every directive parses, else the built-in directives.
  static LogFilter from_env_value(const char* env);

  static LogFilter built_in();

  bool enabled(log::Level level, std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;  // most specific (longest target) first
};

}  // namespace qv::obs
