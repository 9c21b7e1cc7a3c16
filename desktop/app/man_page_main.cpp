// Writes the program's manual page, made from its --help text:
//   qv-man-page <file>
#include <cstdio>
#include <fstream>

#include "desktop/app/command_line.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qv-man-page <file>\n");
    return 2;
  }
  const std::string page = qv::desktop::man_page();
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out.write(page.data(), static_cast<std::streamsize>(page.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "qv-man-page: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
