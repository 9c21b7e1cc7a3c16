// The mailbox listing, read leniently and then through the item id filter:
// whatever survives the filter is safe to name a working file after; the
// survivors grouped into batches, each group id read from a batch key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/session/mailbox/mailbox_batches.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = qv::parse_strict_json(text);
  if (!v) return 0;
  const auto items = qv::mailbox::safe_mailbox_items(qv::wires::read_mailbox_listing(*v));
  for (const auto& item : items) {
    QV_FUZZ_CHECK(!item.item_id.empty() && item.item_id.size() <= 128);
    QV_FUZZ_CHECK(item.item_id.find_first_of("./\\") == std::string::npos);
  }
  std::size_t grouped = 0;
  for (const auto& batch : qv::session::group_mailbox_batches(items, "own")) {
    QV_FUZZ_CHECK(!batch.items.empty());
    QV_FUZZ_CHECK(!batch.group_id || batch.group_id->size() == 16 || batch.group_id->size() == 32);
    grouped += batch.items.size();
  }
  QV_FUZZ_CHECK(grouped == items.size());
  return 0;
}
