// Share links on a command line or in a forwarded launch: arguments split at
// NUL bytes. A code found is always 1 to 32 ASCII letters and digits, and it is
// the one the first matching argument yields.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "desktop/state/deep_link.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) args.emplace_back();
    else args.back().push_back(static_cast<char>(data[i]));
  }
  auto code = qv::desktop::find_share_code(args);
  if (code) {
    QV_FUZZ_CHECK(!code->empty() && code->size() <= 32);
    for (char c : *code) QV_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
  }
  return 0;
}
