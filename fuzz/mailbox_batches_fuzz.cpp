// The mailbox listing grouped into batches: any listing gives valid JSON with
// every item in exactly one batch, and a group id only from a key of the one
// well-formed shape.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"
#include "core/session/mailbox/mailbox_batches.h"
#include "desktop/commands/mailbox_rows.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto id = qv::session::mailbox_batch_group_id(text)) {
    QV_FUZZ_CHECK(id->size() == 16 || id->size() == 32);
    QV_FUZZ_CHECK(text.substr(2, id->size()) == *id);
  }
  auto v = qv::parse_strict_json(text);
  if (!v) return 0;
  const auto items = qv::mailbox::safe_mailbox_items(qv::wires::read_mailbox_listing(*v));
  const auto rows = nlohmann::json::parse(qv::desktop::mailbox_batch_rows_json(qv::session::group_mailbox_batches(items, "own")), nullptr, false);
  QV_FUZZ_CHECK(rows.is_array());
  std::size_t carried = 0;
  for (const auto& row : rows) carried += row.at("items").size();
  QV_FUZZ_CHECK(carried == items.size());
  return 0;
}
