// The answers of the mailbox listing commands: the items as listed, and the
// items grouped into batches by their batch reference. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::desktop {

// [{"item_id","from_account","size","expires_at"},…] in listing order.
std::string mailbox_item_rows_json(const std::vector<wires::MailboxItem>& items);

// The group id a batch key carries: "g:", then 16 or 32 lower-case hex
// digits, ":", then one or more lower-case hex digits; none otherwise.
std::optional<std::string> batch_group_id(std::string_view key);

// [{"batch_ref","from_account","items":[…],"batch_total","pending_consent","group_id"},…]:
// one row per key (the batch reference, else the item id) in the order the
// keys are first seen. A batch needs the user's consent when any of its
// items comes from another account than `own_account`: a foreign item must
// never ride an own batch unasked.
std::string mailbox_batch_rows_json(const std::vector<wires::MailboxItem>& items, std::string_view own_account);

}  // namespace qv::desktop
