// The answers of the mailbox commands: the items as listed, the batches the
// core groups them into, and a fetched file. Pure; any thread.
#pragma once

#include <string>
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

}  // namespace qv::desktop
