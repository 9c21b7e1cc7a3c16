// The tray's paste progress: its rows and the ring drawn in place of the icon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/error.h"

namespace qv::desktop {

inline constexpr int kRingSize = 44;

struct PasteItem {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t bytes_done = 0;
};

struct PasteRow {
  std::string label;
  unsigned percent = 0;
};

// An update of the tray: nothing, back to the plain icon and menu, or progress.
struct TrayUnchanged {};
struct TrayRestore {};
struct TrayProgress {
  std::vector<PasteRow> rows;
  unsigned percent = 0;
};
using TrayPasteUpdate = std::variant<TrayUnchanged, TrayRestore, TrayProgress>;

// Names of 40 characters or fewer stay whole; longer ones keep 39 and "…".
std::vector<PasteRow> truncate_with_ellipsis(const std::vector<PasteItem>& items);
// "name — 42%"
std::string paste_row_text(const PasteRow& row);

// 44 × 44 RGBA, rows top to bottom.
std::vector<std::uint8_t> draw_progress_ring(unsigned percent);
// The RGBA image as a PNG file's bytes.
Result<std::vector<std::uint8_t>> encode_png_rgba(const std::vector<std::uint8_t>& rgba, int width, int height);

}  // namespace qv::desktop
