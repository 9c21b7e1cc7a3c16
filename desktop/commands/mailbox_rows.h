// The answers of the mailbox commands: the items as listed, the batches the
// core groups them into, and a fetched file; and the name a file left in the
// mailbox carries. Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/session/mailbox/mailbox_batches.h"
#include "core/session/mailbox/mailbox_fetch.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::desktop {

// [{"item_id","from_account","size","expires_at"},…] in listing order.
std::string mailbox_item_rows_json(const std::vector<wires::MailboxItem>& items);

// [{"batch_ref","from_account","items":[…],"batch_total","pending_consent","group_id"},…]
// in the order given.
std::string mailbox_batch_rows_json(const std::vector<session::MailboxBatchView>& batches);

// {"saved_path","filename","group_id","group_name"}
std::string fetched_mailbox_file_json(const session::FetchedMailboxFile& f);

// The last component of `file_path`, or "file" when there is none (a path
// ending in "/", "." or ".."). The path came from JSON text, so it is valid
// UTF-8 already.
std::string mailbox_file_name(std::string_view file_path);

}  // namespace qv::desktop
