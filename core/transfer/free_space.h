// Whether offered files fit where they are to be saved: the free bytes of a
// folder's file system, from a source tests replace, and the refusal's text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/domain/error.h"

namespace qv::transfer {

// The bytes an unprivileged writer may still put on the file system that
// holds the folder. Blocking.
using FreeSpaceSource = std::function<Result<std::uint64_t>(const std::filesystem::path& folder)>;

// statvfs: the available blocks times the fragment size. Io with the
// system's text when the folder cannot be asked.
Result<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder);

struct SpaceShortfall {
  std::uint64_t need = 0;
  std::uint64_t free = 0;
  friend bool operator==(const SpaceShortfall&, const SpaceShortfall&) = default;
};

// What is missing when `need` bytes do not fit in `folder` (the source's
// answer, folder_free_bytes when it is empty); none when they fit or when the
// free space cannot be read, so an unreadable figure never refuses a send.
std::optional<SpaceShortfall> space_shortfall(const FreeSpaceSource& source, const std::filesystem::path& folder,
                                              std::uint64_t need);

// "512 B", "1.5 KB", "12 MB" (binary units, as the window writes sizes).
std::string byte_size_text(std::uint64_t bytes);

// "not enough space on the receiving device: {need} needed, {free} free".
std::string not_enough_space_text(const SpaceShortfall& s);

}  // namespace qv::transfer
