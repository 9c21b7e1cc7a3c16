// The quick first pass of the strict JSON readers against the library's own
// parser: every text the pass settles, the library must accept with the same
// events in the same order, and both readers must answer without throwing.
// Seeds (corpus/json_fast_scan_fuzz/): long strings, escapes and multi-byte
// characters at the edges of the pass's eight-byte blocks, ill-formed UTF-8,
// numbers at the edges of 64 bits and of a double.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/json_fast_scan.h"
#include "core/domain/strict_json.h"
#include "core/wires/control/json_tree_internal.h"
#include "fuzz/fuzz_check.h"
#include "testing/json_event_log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  qv::testing::JsonEventLog quick;
  if (qv::json_fast_scan::scan(text, quick)) {
    const auto library = qv::testing::library_json_events(text);
    QV_FUZZ_CHECK(library.has_value());
    QV_FUZZ_CHECK(quick.events == *library);
  }
  (void)qv::wires::read_json_tree(text);
  (void)qv::parse_strict_json(text);
  return 0;
}
