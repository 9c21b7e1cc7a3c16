// clipboard_prefs.json as the core open reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/clipboard/clipboard_prefs.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)qv::clipboard::decode_clipboard_prefs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
