// What the mailbox operations give back, read leniently.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qv::wires {

struct MailboxCreated {
  std::string item_id;
  std::int64_t expires_at = 0;

  friend bool operator==(const MailboxCreated&, const MailboxCreated&) = default;
};

// One waiting item of the listing.
struct MailboxItem {
  std::string item_id;
  std::string from_account;
  std::int64_t size_bytes = 0;
  std::int64_t block_size = 0;
  std::int64_t block_count = 0;
  std::int64_t expires_at = 0;
  std::optional<std::string> batch_ref;
  std::optional<std::int64_t> batch_total;

  friend bool operator==(const MailboxItem&, const MailboxItem&) = default;
};

MailboxCreated read_mailbox_created(const nlohmann::json& reply);
// {"items": [...]}: one item per element, a non-object one all defaults; any
// other reply an empty list.
std::vector<MailboxItem> read_mailbox_listing(const nlohmann::json& reply);

}  // namespace qv::wires
