// A strict parse for the records whose readers name every fault of a member
// by the member: a repeated one reads "duplicate field `x`" rather than the
// parser's "duplicate key x". Pure; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"

namespace qv {

inline std::expected<nlohmann::json, std::string> parse_strict_json_record(std::string_view text) {
  auto doc = parse_strict_json(text);
  constexpr std::string_view kDuplicate = "duplicate key ";
  if (!doc && doc.error().starts_with(kDuplicate)) {
    return std::unexpected("duplicate field `" + doc.error().substr(kDuplicate.size()) + "`");
  }
  return doc;
}

}  // namespace qv
