// The mailbox listing, read leniently.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = qv::parse_strict_json(text)) (void)qv::wires::read_mailbox_listing(*v);
  return 0;
}
