#include "core/obs/log_filter.h"

#include <algorithm>

#include "core/domain/utf8.h"
#include "core/obs/log_names.h"

namespace qv::obs {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool filter_word_equals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return ascii_lower(x) == ascii_lower(y);
         });
}

struct ParsedLevel {
  bool valid = false;
  std::optional<log::Level> max;  // nullopt: "off"
};

ParsedLevel parse_level(std::string_view s) {
  static constexpr std::pair<std::string_view, log::Level> kNames[] = {
      {"trace", log::Level::Trace}, {"debug", log::Level::Debug}, {"info", log::Level::Info},
      {"warn", log::Level::Warn},   {"error", log::Level::Error},
  };
  for (const auto& [name, level] : kNames) {
    if (filter_word_equals(s, name)) return {true, level};
  }
  if (filter_word_equals(s, "off")) return {true, std::nullopt};
  return {};
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.' || c == ':';
  });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "qv" matches "qv" and "qv::..." but not "qv_core".
bool segment_prefix(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  if (target.size() == prefix.size()) return true;
  return prefix.ends_with("::") || target.substr(prefix.size()).starts_with("::");
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter f;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    if (!item.empty()) {
      Directive d;
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) {
        if (ParsedLevel level = parse_level(item); level.valid) {
          d.max = level.max;
        } else if (valid_target(item)) {
          d.target = std::string(item);
          d.max = log::Level::Trace;  // a bare target enables all its levels
        } else {
          return std::nullopt;
        }
      } else {
        std::string_view target = trim(item.substr(0, eq));
        ParsedLevel level = parse_level(trim(item.substr(eq + 1)));
        if (!valid_target(target) || !level.valid) return std::nullopt;
        d.target = std::string(target);
        d.max = level.max;
      }
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // A later directive for the same target replaces an earlier one; longest
  // target first, so the first match is the most specific.
  std::vector<Directive> unique;
  for (auto it = f.directives_.rbegin(); it != f.directives_.rend(); ++it) {
    bool seen = std::any_of(unique.begin(), unique.end(), [&](const Directive& u) { return u.target == it->target; });
    if (!seen) unique.push_back(*it);
  }
  std::stable_sort(unique.begin(), unique.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  f.directives_ = std::move(unique);
  return f;
}

LogFilter LogFilter::built_in() { return *parse(names::kDefaultLogDirectives); }

LogFilter LogFilter::from_env_value(const char* env) {
  if (env == nullptr) return built_in();
  std::string_view text(env);
  if (!is_valid_utf8(text)) return built_in();
  if (auto f = parse(text)) return *std::move(f);
  return built_in();
}

bool LogFilter::enabled(log::Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    if (d.target.empty() || segment_prefix(d.target, target)) return d.max && level >= *d.max;
  }
  return false;
}

}  // namespace qv::obs
