// What the FUSE program makes of one LIST: the entries of a folder, and the
// key of the listing (its generation and size) that tells a new listing from
// the one the kernel has seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fileprovider/fp_proto.h"

namespace qv::fileprovider {

// The entries whose parent is `key` (all of them without a key), in order.
std::vector<QVClipEntry> qvItems(const std::vector<QVClipEntry>& entries, const std::optional<std::string>& key);

// (generation, count) when every entry i is named "<generation>-<i>"; the
// empty listing is ("", 0); none for any other naming.
std::optional<std::pair<std::string, std::uint64_t>> qvListingKey(const std::vector<QVClipEntry>& entries);

// The ids "<generation>-0" to "<generation>-<count - 1>".
std::vector<std::string> qvRetiredIDs(const std::string& generation, std::int64_t count);

}  // namespace qv::fileprovider
