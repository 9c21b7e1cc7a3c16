/*
 * Turns the clipboard switch to and from its one-member JSON text; decoding stops at the first
 * failed step (parse, record shape, boolean) and hands that step's error text to the caller.
 */
#include "core/services/clipboard/clipboard_prefs.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/domain/strict_json.h"

namespace qv::clipboard {

std::expected<ClipboardPrefs, std::string> decode_clipboard_prefs(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 1> kNames = {"enabled"};
  auto m = json_record(*doc, kNames, "clipboard prefs");
  if (!m) return std::unexpected(std::move(m.error()));
  // The index follows the order of `kNames`, so a name added there must keep "enabled" first or
  // change this index too.
  auto enabled = json_bool(*(*m)[0], "enabled");
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  return ClipboardPrefs{*enabled};
}

std::string encode_clipboard_prefs(const ClipboardPrefs& prefs) {
  return prefs.enabled ? R"({"enabled":true})" : R"({"enabled":false})";
}

}  // namespace qv::clipboard
