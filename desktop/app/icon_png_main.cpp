// Writes the program's embedded icon as PNG files for the desktop's icon theme:
//   qv-icon-png <folder>   gives <folder>/<n>x<n>/apps/quorvane.png per size.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "desktop/app/app_context.h"
#include "desktop/app/tray_ring.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-icon-png <folder>\n");
    return 2;
  }
  const auto& icon = qv::desktop::default_window_icon();
  const int side = qv::desktop::kIconSide;
  for (int n : {16, 24, 32, 48, 64, 128, 256}) {
    // Nearest neighbour keeps the icon's hard edges at every size.
    std::vector<std::uint8_t> px(static_cast<std::size_t>(n) * n * 4);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        for (int c = 0; c < 4; ++c)
          px[(static_cast<std::size_t>(y) * n + x) * 4 + c] = icon[(static_cast<std::size_t>(y * side / n) * side + x * side / n) * 4 + c];
    auto png = qv::desktop::encode_png_rgba(px, n, n);
    if (!png) {
      std::fprintf(stderr, "qv-icon-png: %s\n", png.error().text.c_str());
      return 1;
    }
    const auto dir = std::filesystem::path(argv[1]) / (std::to_string(n) + "x" + std::to_string(n)) / "apps";
    std::filesystem::create_directories(dir);
    std::ofstream out(dir / "quorvane.png", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    if (!out) {
      std::fprintf(stderr, "qv-icon-png: cannot write %s\n", (dir / "quorvane.png").c_str());
      return 1;
    }
  }
  return 0;
}
