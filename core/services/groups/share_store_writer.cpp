/*
 * Turns the share store into JSON text and saves it. save_share_store encodes the whole store
 * before it touches the disk, so a name that cannot be encoded leaves the file as it was.
 */
#include "core/services/groups/share_store_writer.h"

#include <nlohmann/json.hpp>

#include "core/platform/posix/write_atomic.h"

namespace qv::groups {

std::expected<std::string, std::string> serialize_share_json(const std::vector<ShareInfo>& shares) {
  // The ordered JSON type keeps members as inserted; the plain one would sort them by name and
  // change the stored form.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& s : shares) {
    nlohmann::ordered_json r = nlohmann::ordered_json::object();
    r["share_id"] = s.share_id;
    r["names"] = s.names;
    r["sizes"] = s.sizes;
    r["expires_ms"] = s.expires_ms;
    r["revoked"] = s.revoked;
    list.push_back(std::move(r));
  }
  // dump() throws on a string that is not valid UTF-8; catching it here turns that into an error
  // value for both callers.
  try {
    return list.dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<std::string, std::string> serialize_share_store(const ShareStore& store) {
  auto list = serialize_share_json(store.shares);
  if (!list) return list;
  return "{\"shares\":" + *list + "}";
}

Status save_share_store(const std::filesystem::path& dir, const ShareStore& store) {
  auto text = serialize_share_store(store);
  if (!text) return fail(ErrorKind::Io, "encode shares: " + text.error());
  auto written = platform::write_atomic(dir / kSharesFile, crypto::as_bytes(*text));
  if (!written) return fail(ErrorKind::Io, "write shares: " + written.error().text());
  return {};
}

}  // namespace qv::groups
