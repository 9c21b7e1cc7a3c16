// What another program offers as a file copy: a uri-list and a
// gnome-copied-files body. Every path read is absolute, holds no NUL, and
// written back as a URI it reads as the same path.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/clipboard/pasteboard_targets.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::desktop::clipboard;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& paths : {parse_uri_list(input), parse_gnome_copied_files(input)}) {
    for (const auto& p : paths) {
      QV_FUZZ_CHECK(p.is_absolute());
      QV_FUZZ_CHECK(p.native().find('\0') == std::string::npos);
      const auto again = file_uri_path(file_uri_of(p));
      QV_FUZZ_CHECK(again && *again == p);
    }
  }
  return 0;
}
