/*
 * Resolves a command name to its id through an index worked out at compile time, so a lookup
 * builds nothing at run time. The index orders the ids by name length and notes where each length
 * begins; a lookup compares only the names in its own length's slice.
 */
#include "desktop/commands/command_names.h"

#include <utility>

namespace qv::desktop {
namespace {

struct NameIndex {
  // Command ids sorted by (length, bytes); `start[n]` is the first of length n.
  std::array<std::uint16_t, kCommandCount> by_length{};
  std::array<std::uint16_t, kLongestCommandName + 2> start{};
};

consteval NameIndex build_name_index() {
  NameIndex idx;
  for (std::size_t i = 0; i < kCommandCount; ++i) idx.by_length[i] = static_cast<std::uint16_t>(i);
  std::sort(idx.by_length.begin(), idx.by_length.end(), [](std::uint16_t a, std::uint16_t b) {
    const auto na = kCommandNames[a];
    const auto nb = kCommandNames[b];
    return na.size() != nb.size() ? na.size() < nb.size() : na < nb;
  });
  std::size_t pos = 0;
  for (std::size_t len = 0; len < idx.start.size(); ++len) {
    while (pos < kCommandCount && kCommandNames[idx.by_length[pos]].size() < len) ++pos;
    // Three names have 8 bytes, so start[8] is 0 and start[9] is 3. The last entry, start[43],
    // equals the command count and closes the slice for length 42.
    idx.start[len] = static_cast<std::uint16_t>(pos);
  }
  return idx;
}

constexpr NameIndex kNameIndex = build_name_index();

}  // namespace

std::optional<CommandId> find_command(std::string_view name) {
  const std::size_t len = name.size();
  if (len < kShortestCommandName || len > kLongestCommandName) return std::nullopt;
  for (std::size_t i = kNameIndex.start[len]; i < kNameIndex.start[len + 1]; ++i) {
    const std::uint16_t id = kNameIndex.by_length[i];
    if (kCommandNames[id] == name) return static_cast<CommandId>(id);
  }
  return std::nullopt;
}

}  // namespace qv::desktop
