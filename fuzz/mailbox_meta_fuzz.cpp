// The metadata document sealed inside a mailbox envelope, in its object and
// array forms: whatever it reads writes back and reads again to the same
// values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transfer/mailbox/mailbox_meta.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = qv::transfer::parse_meta_json(text);
  if (!meta) return 0;
  auto written = qv::transfer::encode_meta_json(*meta);
  if (!written) return 0;  // a text that is not UTF-8 is not written
  auto again = qv::transfer::parse_meta_json(*written);
  QV_FUZZ_CHECK(again && *again == *meta);
  return 0;
}
