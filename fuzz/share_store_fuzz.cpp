// shares.json as found on disk, damaged or written by another version.
// Beyond not crashing: a store that reads survives its own writer unchanged,
// and writing it twice gives the same bytes. Seeds in corpus/share_store_fuzz/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/groups/share_store_writer.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto store = qv::groups::decode_share_store(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!store) return 0;
  auto text = qv::groups::serialize_share_store(*store);
  if (!text) return 0;  // a name that is not UTF-8 is refused by the writer
  auto again = qv::groups::decode_share_store(*text);
  QV_FUZZ_CHECK(again && *again == *store);
  QV_FUZZ_CHECK(qv::groups::serialize_share_store(*again) == text);
  return 0;
}
