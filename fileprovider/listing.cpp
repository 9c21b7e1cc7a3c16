/*
 * Filters listings by parent folder and handles entry ids of the form generation, dash, index.
 */
#include "fileprovider/listing.h"

namespace qv::fileprovider {

std::vector<QVClipEntry> qvItems(const std::vector<QVClipEntry>& entries, const std::optional<std::string>& key) {
  if (!key) return entries;
  std::vector<QVClipEntry> out;
  for (const auto& e : entries) {
    if (e.parent == *key) out.push_back(e);
  }
  return out;
}

// Gives a generation and count only if the ids run from 0 without gaps, in order.
std::optional<std::pair<std::string, std::uint64_t>> qvListingKey(const std::vector<QVClipEntry>& entries) {
  if (entries.empty()) return std::pair<std::string, std::uint64_t>{"", 0};
  // The last dash splits the id, so "a-b-0" belongs to generation "a-b".
  const auto dash = entries.front().id.rfind('-');
  if (dash == std::string::npos) return std::nullopt;
  std::string generation = entries.front().id.substr(0, dash);
  if (generation.find('\n') != std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id != generation + "-" + std::to_string(i)) return std::nullopt;
  }
  return std::pair<std::string, std::uint64_t>{std::move(generation), entries.size()};
}

// Rebuilds the ids from such a key: "g" and 2 give "g-0" and "g-1".
std::vector<std::string> qvRetiredIDs(const std::string& generation, std::int64_t count) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < count; ++i) out.push_back(generation + "-" + std::to_string(i));
  return out;
}

}  // namespace qv::fileprovider
