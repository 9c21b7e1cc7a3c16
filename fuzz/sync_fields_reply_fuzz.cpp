// The synced-fields read reply, read strictly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/wires/server_api/sync/sync_fields.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)qv::wires::read_sync_get_resp(text);
  return 0;
}
