/*
 * Lists, fetches and completes mailbox items over the signed server API. A fetch opens block 0
 * first, because it yields the file key, the hashes and the sizes that the partial file is set up
 * with; the data blocks follow in order, each opened as it arrives, and a final check covers the
 * whole file. Progress between calls lives in the partial file on disk, whose length decides where
 * the next fetch starts. Completing an item is a separate call, and declining repeats that call
 * over a list of ids.
 */
#include "core/services/mailbox/mailbox_receive.h"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/obs/log.h"
#include "core/transfer/partial_file.h"
#include "core/wires/server_api/api_paths.h"

namespace qv::mailbox {
namespace {


MailboxResult<std::string> get_block(const MailboxServer& server, std::string_view item_id, std::int64_t n) {
  const auto path = wires::mailbox_block_path(item_id, n);
  // One clock reading serves both the signature and the header; two readings could fall on
  // different seconds, and the signature would then not match the time sent.
  const auto ts = server.now_secs();
  const auto signature = server.header_signature("GET", path, ts, "");
  auto block = server.api->api_get_mailbox_block(item_id, n, HeaderSignature{server.device_id, ts, signature});
  if (!block) return mailbox_server_fail(std::move(block.error()));
  return std::move(*block);
}

// Borrows the bytes of `s`, so the view is valid only while that string lives unchanged.
crypto::ByteView view_of(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

bool is_safe_mailbox_item_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  // Explicit ranges keep the result independent of the locale, and a dot or a slash is refused:
  // "a-1" passes, "../x" does not.
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

std::vector<wires::MailboxItem> safe_mailbox_items(std::vector<wires::MailboxItem> items) {
  std::erase_if(items, [](const wires::MailboxItem& item) {
    if (is_safe_mailbox_item_id(item.item_id)) return false;
    log::warn("qv::svc::mailbox", "mailbox listing item with an unusable id dropped",
              {{"id_length", item.item_id.size()}, {"from_account", item.from_account}});
    return true;
  });
  return items;
}

MailboxResult<std::vector<wires::MailboxItem>> list_mailbox_items(const MailboxServer& server) {
  const auto path = wires::mailbox_path();
  const auto ts = server.now_secs();
  const auto signature = server.header_signature("GET", path, ts, "");
  auto listed = server.api->api_list_mailbox(HeaderSignature{server.device_id, ts, signature});
  if (!listed) return mailbox_server_fail(std::move(listed.error()));
  return safe_mailbox_items(std::move(*listed));
}

MailboxResult<FetchedMailboxItem> fetch_and_open_mailbox_item(const MailboxServer& server,
                                                              const wires::MailboxItem& item,
                                                              std::span<const crypto::SecretBytes> keys,
                                                              const transfer::MailboxSenderKeys& sender_keys,
                                                              const std::filesystem::path& partial_path) {
  if (item.block_count > server.bounds.block_count_cap) {
    return std::unexpected(MailboxError{MailboxError::BlockCountCap{item.block_count}});
  }
  if (keys.empty()) return std::unexpected(MailboxError{MailboxError::NoUnwrapKey{}});
  auto block0 = get_block(server, item.item_id, 0);
  if (!block0) return std::unexpected(std::move(block0.error()));
  auto opened = transfer::open_mailbox_header(view_of(*block0), keys, sender_keys);
  if (!opened) return mailbox_envelope_fail(std::move(opened.error()));

  std::error_code ec;
  const auto existing = std::filesystem::file_size(partial_path, ec);
  // A file that cannot be measured, such as one that does not exist yet, counts as empty, and the
  // fetch starts at the first data block.
  const std::uint64_t have = ec ? 0 : existing;
  // At least 1, because the next line divides by it.
  const std::uint64_t pb = std::max<std::uint64_t>(opened->pb, 1);
  // Rounded up so that a short last block counts as one: 2,358,296 bytes in blocks of 262,144 give
  // 9.
  const std::uint64_t whole_blocks = (have + pb - 1) / pb;
  const std::uint64_t data_blocks = item.block_count < 2 ? 0 : static_cast<std::uint64_t>(item.block_count - 1);
  // A file on disk longer than the item's data cannot push the start past the last data block.
  const std::uint64_t resume = std::min(whole_blocks, data_blocks);

  transfer::PartialFileSpec spec;
  spec.block_hashes = opened->block_hashes;
  spec.path = partial_path;
  spec.session_id = opened->session_id;
  spec.file_id = opened->file_id;
  spec.transfer_key = opened->file_key.clone();
  spec.sha256 = opened->full_sha;
  spec.already_committed_blocks = resume;
  spec.block_size = opened->pb;
  spec.size = opened->file_size;
  auto partial = transfer::open_partial_file(std::move(spec));
  if (!partial) return mailbox_envelope_fail(std::move(partial.error()));
  // Blocks kept from an earlier fetch are hashed again from disk before new ones are added, since
  // the final check covers the whole file.
  if (resume > 0) {
    if (auto rolled = transfer::rehash_committed_blocks(*partial); !rolled) {
      return mailbox_envelope_fail(std::move(rolled.error()));
    }
  }
  FetchedMailboxItem out;
  for (std::uint64_t b = partial->committed_blocks(); b < data_blocks; ++b) {
    // Data index b is server block b + 1, as block 0 is the header. With 9 data blocks, index 8
    // fetches block 9 and is opened as the last one.
    auto frame = get_block(server, item.item_id, static_cast<std::int64_t>(b + 1));
    if (!frame) return std::unexpected(std::move(frame.error()));
    if (auto st = transfer::open_sealed_block(*partial, b, view_of(*frame), b + 1 == data_blocks); !st) {
      return mailbox_envelope_fail(std::move(st.error()));
    }
    ++out.downloaded_blocks;
  }
  if (auto st = transfer::finalize_block_stream(*partial, transfer::FinalizeSync::Now); !st) {
    return mailbox_envelope_fail(std::move(st.error()));
  }
  // Filled only after the final check has passed, so a caller gets no name or path for a file that
  // failed it.
  out.filename = std::move(opened->filename);
  out.mime = std::move(opened->mime);
  out.partial_path = partial_path;
  out.file_size = opened->file_size;
  out.from_device = std::move(opened->from_device);
  out.group = std::move(opened->group);
  out.file_offset = opened->file_offset;
  out.assembled_sha = opened->assembled_sha;
  out.session_id = opened->session_id;
  out.file_id = opened->file_id;
  return out;
}

MailboxResult<void> complete_mailbox_item(const MailboxServer& server, std::string_view item_id,
                                          std::int64_t block_count) {
  const auto path = wires::mailbox_complete_path(item_id);
  auto done = server.api->api_complete_mailbox_item(item_id, server.signed_body(nlohmann::json::object(), path),
                                                    block_count);
  if (!done) return mailbox_server_fail(std::move(done.error()));
  return {};
}

MailboxResult<void> decline_mailbox_items(const MailboxServer& server, std::span<const std::string> item_ids) {
  for (const auto& id : item_ids) {
    if (auto done = complete_mailbox_item(server, id); !done) return done;
  }
  return {};
}

}  // namespace qv::mailbox
