// rotations.bin as found on disk, damaged or foreign. Beyond not crashing:
// every refusal is an Internal error (the load then starts empty).
#include <cstddef>
#include <cstdint>

#include "core/identity/rotation/rotation_file_format.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = qv::identity::decode_rotation_file({data, size});
  if (!file) QV_FUZZ_CHECK(file.error().kind == qv::ErrorKind::Internal);
  return 0;
}
