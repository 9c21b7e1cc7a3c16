// The mailbox listing grouped into the batches their senders uploaded
// together: items sharing a batch reference form one batch, an item without
// one a batch of its own, in the order each batch's first item is listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::session {

class CoreSession;

struct MailboxBatchView {
  std::string batch_ref;  // the grouping key
  std::string from_account;
  std::vector<wires::MailboxItem> items;  // in listing order
  std::optional<std::int64_t> batch_total;
  bool pending_consent = false;  // any item comes from another account
  std::optional<std::string> group_id;
};

// The group a batch key names: "g:" then 16 or 32 lowercase hex digits, ":"
// and one or more lowercase hex digits. Pure.
std::optional<std::string> mailbox_batch_group_id(std::string_view key);

// Pure; a batch asks for consent when any of its items is not from `own_account`.
std::vector<MailboxBatchView> group_mailbox_batches(const std::vector<wires::MailboxItem>& items,
                                                    std::string_view own_account);

// NoAccount ("no account provisioned on this device") without an account,
// before any listing; the listing's errors.
Result<std::vector<MailboxBatchView>> list_mailbox_batches(CoreSession& core);

}  // namespace qv::session
