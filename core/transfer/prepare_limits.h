// Bounds on what one prepare request may announce, applied by every receiver
// before it creates anything: the consent gates of the receive drivers, the
// in-band engine and the LAN data server's prepare route.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/transfer/file_meta.h"

namespace qv::transfer {

inline constexpr std::size_t kMaxPrepareFiles = 4'096;
inline constexpr std::size_t kMaxPrepareNameBytes = 255;
inline constexpr std::size_t kMaxPrepareBlockHashes = 1'048'576;

enum class PrepareLimit : std::uint8_t { TooManyFiles, NameTooLong, TooManyBlocks };

struct PrepareLimitRefusal {
  PrepareLimit limit;
  std::string text;  // "prepare: too many offered files", ...
};

// The first limit the list breaks: more than 4,096 files; then, file by file,
// a name above 255 bytes or more than 1,048,576 block hashes. Pure.
std::optional<PrepareLimitRefusal> check_prepare_limits(const std::vector<FileDesc>& files);

// The wire code of a refusal over HTTP: "too-many-files", "name-too-long",
// "too-many-blocks".
std::string_view prepare_limit_code(PrepareLimit limit);

// True when the file announces exactly max(1, ⌈size / B⌉) block hashes, so
// that its blocks cover its size and nothing more.
bool block_count_matches_size(std::uint64_t size, std::uint32_t block_size, std::size_t hash_count);

}  // namespace qv::transfer
