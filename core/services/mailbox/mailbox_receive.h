// The receiving side of the server mailbox: listing the items waiting for
// this device, fetching one block by block into a partial file (resuming a
// partial file an earlier fetch left), opening and checking it, and telling
// the server an item is consumed. Fetching never consumes the item: the
// caller completes it once the file is in its final place, so a failure
// between the two loses nothing. Every call blocks on the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/mailbox/mailbox_error.h"
#include "core/services/mailbox/mailbox_server.h"
#include "core/transfer/mailbox/mailbox_header.h"
#include "core/wires/server_api/mailbox/mailbox_records.h"

namespace qv::mailbox {

// Item ids name working files on this device: 1 to 128 letters, digits, "-"
// and "_", nothing that could leave a folder.
bool is_safe_mailbox_item_id(std::string_view id);

// The listing, keeping only items whose id is safe (the others are logged).
MailboxResult<std::vector<wires::MailboxItem>> list_mailbox_items(const MailboxServer& server);
// The filter of list_mailbox_items on its own.
std::vector<wires::MailboxItem> safe_mailbox_items(std::vector<wires::MailboxItem> items);

struct FetchedMailboxItem {
  std::string filename;
  std::string mime;
  std::filesystem::path partial_path;  // the whole checked file
  std::uint64_t file_size = 0;         // the carried bytes
  std::optional<std::string> from_device;
  std::optional<transfer::MailboxGroup> group;
  std::uint64_t file_offset = 0;
  std::optional<crypto::Sha256Digest> assembled_sha;
  // The ids block 0 names: for a tail, those of the live transfer whose
  // prefix it completes.
  transfer::SessionIdBytes session_id{};
  transfer::FileId file_id{};
  // Blocks downloaded by this call (not those a resume found in place).
  std::uint64_t downloaded_blocks = 0;
};

// Fetches `item` into `partial_path`, opening block 0 with the first of
// `keys` that opens it, and checks every block and the whole file. Errors:
// BlockCountCap before any download; NoUnwrapKey; Envelope (block 0, a
// block, the partial file); Server.
MailboxResult<FetchedMailboxItem> fetch_and_open_mailbox_item(const MailboxServer& server,
                                                              const wires::MailboxItem& item,
                                                              std::span<const crypto::SecretBytes> keys,
                                                              const transfer::MailboxSenderKeys& sender_keys,
                                                              const std::filesystem::path& partial_path);

// Tells the server the item is consumed (downloaded and placed, or declined).
MailboxResult<void> complete_mailbox_item(const MailboxServer& server, std::string_view item_id,
                                          std::int64_t block_count = 0);

// Completes each id in order, stopping at the first failure: those before it
// stay consumed, those after it are not touched.
MailboxResult<void> decline_mailbox_items(const MailboxServer& server, std::span<const std::string> item_ids);

}  // namespace qv::mailbox
