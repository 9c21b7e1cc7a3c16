// A rotation record arrives from the server's key chain and from siblings.
// Beyond not crashing: a refusal is a Protocol error, and every record that
// reads writes back to a text that reads to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto wire = qv::identity::parse_account_rotate_wire_text(text);
  if (!wire) {
    QV_FUZZ_CHECK(wire.error().kind == qv::ErrorKind::Protocol);
    return 0;
  }
  const auto again = qv::identity::parse_account_rotate_wire_text(qv::identity::account_rotate_wire_json(*wire).dump());
  QV_FUZZ_CHECK(again.has_value());
  QV_FUZZ_CHECK(*again == *wire);
  (void)qv::identity::decode_account_rotate(*wire);
  return 0;
}
