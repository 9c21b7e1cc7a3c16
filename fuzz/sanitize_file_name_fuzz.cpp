// A sender's file name, turned into the name a received file gets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/sessions/download_dir/file_names.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view sent(reinterpret_cast<const char*>(data), size);
  auto name = qv::sessions::sanitize_file_name(sent);
  if (!name) return 0;
  // Whatever the sender wrote, the result names one entry inside the folder.
  QV_FUZZ_CHECK(!name->empty());
  QV_FUZZ_CHECK(name->find('/') == std::string::npos);
  QV_FUZZ_CHECK(*name != "." && *name != "..");
  QV_FUZZ_CHECK(qv::sessions::numbered_file_name(*name, 2).find('/') == std::string::npos);
  return 0;
}
