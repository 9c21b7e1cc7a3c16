// The body of a prepare request, and each file description in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/transfer/prepare_body.h"
#include "core/transfer/prepare_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto body = qv::transfer::read_prepare_body(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  (void)qv::transfer::check_prepare_limits(body->files);
  for (const auto& d : body->files) (void)qv::transfer::file_desc_to_meta(d);
  return 0;
}
