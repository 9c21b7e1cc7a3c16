/*
 * Turns the JSON text of a prepare request into a PrepareUploadBody by locating three values, by
 * name in an object or by position in an array, and then running one shared set of type checks on
 * them.
 */
#include "core/transfer/prepare_body.h"

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"

namespace qv::transfer {

std::expected<PrepareUploadBody, std::string> read_prepare_body(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(doc.error());
  // These point into doc instead of copying, so doc must outlive them. Null means the member is
  // absent; a session_id of JSON null is present and ends in "expected strings".
  const nlohmann::json* sid = nullptr;
  const nlohmann::json* pub = nullptr;
  const nlohmann::json* files = nullptr;
  if (doc->is_object()) {
    auto get = [&](const char* k) -> const nlohmann::json* {
      auto it = doc->find(k);
      return it == doc->end() ? nullptr : &*it;
    };
    sid = get("session_id");
    pub = get("session_pub_key");
    files = get("files");
  } else if (doc->is_array() && doc->size() == 3) {
    sid = &(*doc)[0];
    pub = &(*doc)[1];
    files = &(*doc)[2];
  } else {
    // An array of two or four values ends here too, with the same text as a bare number.
    return std::unexpected(std::string("not an object"));
  }
  if (sid == nullptr) return std::unexpected(std::string("missing member session_id"));
  if (pub == nullptr) return std::unexpected(std::string("missing member session_pub_key"));
  if (files == nullptr) return std::unexpected(std::string("missing member files"));
  if (!sid->is_string() || !pub->is_string()) return std::unexpected(std::string("expected strings"));
  auto descs = file_descs_from_json(*files);
  if (!descs) return std::unexpected(descs.error().text);
  return PrepareUploadBody{sid->get<std::string>(), pub->get<std::string>(), std::move(*descs)};
}

}  // namespace qv::transfer
