// A FETCH reply as the FUSE program drains it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fileprovider/fp_proto.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  std::size_t total = 0;
  auto r = qv::fileprovider::QVProto::drainFetch(
      qv::fileprovider::buffer_source(in, pos),
      [&](std::string_view chunk) -> qv::fileprovider::FpClientResult<void> {
        QV_FUZZ_CHECK(chunk.size() <= qv::fileprovider::kMaxWireLength);
        total += chunk.size();
        return {};
      });
  QV_FUZZ_CHECK(pos <= size);
  QV_FUZZ_CHECK(total <= size);
  if (r) QV_FUZZ_CHECK(pos >= 3);  // a header and an end frame at least
  return 0;
}
