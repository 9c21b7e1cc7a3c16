/*
 * Downloads one mailbox item, opens it, and places the finished file in the download folder. The
 * content goes first to a part file, which becomes the working file either by a rename or, for a
 * tail, by joining it to a prefix already on disk. History and placement follow, and the server is
 * told last, so an earlier failure returns with the item not yet completed there. All steps hand
 * files on through the paths in MailboxWorkingFiles.
 */
#include "core/session/mailbox/mailbox_fetch.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/identity/keystore/keystore_access.h"
#include "core/services/mailbox/mailbox_keys.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/services/sessions/download_dir/download_placement.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "core/session/core_session.h"
#include "core/session/mailbox/live_prefix.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/session_facade.h"
#include "core/transfer/mailbox/mailbox_assemble.h"

namespace qv::session {
namespace {

struct MailboxWorkingFiles {
  std::filesystem::path working;
  std::filesystem::path part;
  std::filesystem::path assembled;
};

// Item "ab12" gives ab12.qvdownload, ab12.qvpart and ab12.qvassembled. The names depend on the
// folder and the item id alone, so a later attempt at the same item finds the same paths. All
// three share one folder, so the renames between them stay within it.
MailboxWorkingFiles working_files(const std::filesystem::path& folder, std::string_view item_id) {
  MailboxWorkingFiles f;
  f.working = folder / fmt::format("{}.qvdownload", item_id);
  f.part = f.working;
  f.part.replace_extension("qvpart");
  f.assembled = f.working;
  f.assembled.replace_extension("qvassembled");
  return f;
}

// The verified roster's key of each of this account's devices: an item from
// one of them keeps its sender's name only when it carries that key's proof.
transfer::MailboxSenderKeys own_roster_keys(CoreSession& core) {
  auto roster = session_current_roster(core);
  // Without a roster the lookup still works but knows no device, so the fetch goes ahead with no
  // sender key to offer.
  if (!roster) return [](std::string_view) -> std::optional<crypto::Ed25519PublicKey> { return std::nullopt; };
  // The entries are copied into the returned function, which therefore does not depend on the
  // roster staying alive.
  auto entries = (*roster)->snapshot().entries;
  return [entries = std::move(entries)](std::string_view id) -> std::optional<crypto::Ed25519PublicKey> {
    auto it = entries.find(std::string(id));
    if (it == entries.end()) return std::nullopt;
    return it->second.device_pub;
  };
}

std::uint64_t length_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A missing or unreadable file counts as zero bytes, which the caller treats as too short for a
  // tail.
  return ec ? 0 : size;
}

// A tail's part file joined to its live prefix: the one in the working file
// when something put it there, else the partial file the live receive of the
// same session and file left behind. The joined file's digest is checked
// against the complete file's, whichever prefix it took.
Status join_remainder(CoreSession& core, const MailboxWorkingFiles& files, const mailbox::FetchedMailboxItem& fetched) {
  // Refused before any disk work, because without the digest the joined result could not be
  // checked.
  if (!fetched.assembled_sha) return fail(ErrorKind::VerificationFailed, "mailbox remainder missing assembled SHA");
  std::vector<std::filesystem::path> sources{files.working};
  for (auto& p : live_receive_partials(core, fetched.session_id, fetched.file_id)) sources.push_back(std::move(p));
  const std::filesystem::path* prefix = nullptr;
  std::uint64_t longest = 0;
  // The first source that is long enough wins, not the longest. For an offset of 1,000 with
  // sources of 400 and 1,500 bytes, the second is taken. A prefix may exceed the offset, as the
  // offset is passed on to the join. The pointer refers into sources, so that vector must not
  // change from here on. The longest length serves the error message alone.
  for (const auto& source : sources) {
    const std::uint64_t have = length_or_zero(source);
    longest = std::max(longest, have);
    if (have >= fetched.file_offset) {
      prefix = &source;
      break;
    }
  }
  if (prefix == nullptr) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("mailbox remainder needs a {}-byte live prefix, found {}", fetched.file_offset, longest));
  }
  if (auto joined = transfer::mailbox_assemble(*prefix, fetched.file_offset, files.part, files.assembled,
                                               *fetched.assembled_sha);
      !joined) {
    return joined;
  }
  std::error_code ec;
  std::filesystem::remove(files.part, ec);
  // The rename sets ec afresh, so a part file that could not be removed does not fail the join.
  std::filesystem::rename(files.assembled, files.working, ec);
  if (ec) return fail(ErrorKind::Io, "finalize assembled remainder: " + ec.message());
  return {};
}

}  // namespace

Result<FetchedMailboxFile> fetch_mailbox_item_core(CoreSession& core, std::string_view item_id,
                                                   const std::filesystem::path& download_folder) {
  auto listed = list_mailbox_items(core);
  if (!listed) return fail(std::move(listed.error()));
  const auto found = std::find_if(listed->begin(), listed->end(),
                                  [&](const wires::MailboxItem& i) { return i.item_id == item_id; });
  if (found == listed->end()) return fail(ErrorKind::InvalidArgument, fmt::format("mailbox item not found: {}", item_id));
  // An own copy, so the later steps do not depend on the listing.
  const wires::MailboxItem item = *found;
  const auto files = working_files(download_folder, item.item_id);

  auto server = open_mailbox_server(core);
  if (!server) return fail(std::move(server.error()));
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return fail(std::move(material.error()));
  // Both the device's key-exchange secret and the account secret are supplied for unwrapping.
  const auto keys = mailbox::mailbox_unwrap_keys(material->kex_secret, &material->account_secret);
  auto fetched = mailbox::fetch_and_open_mailbox_item(*server, item, keys, own_roster_keys(core), files.part);
  if (!fetched) return fail(mailbox::mailbox_error_to_core_error(fetched.error()));

  // Offset zero means that the part file is the whole file and needs no prefix; any other offset
  // marks a tail.
  if (fetched->file_offset == 0) {
    std::error_code ec;
    std::filesystem::rename(files.part, files.working, ec);
    if (ec) return fail(ErrorKind::Io, "finalize mailbox file: " + ec.message());
  } else if (auto joined = join_remainder(core, files, *fetched); !joined) {
    return fail(std::move(joined.error()));
  }
  // History gets the working path now and the placed path after placement. If placement fails, the
  // last path recorded is the working one.
  record_mailbox_history(core, item, fetched->filename, fetched->from_device, files.working);

  // A name that cannot be made usable falls back to the item id, while history and the result keep
  // the sender's name.
  const std::string name = sessions::sanitize_file_name(fetched->filename).value_or(item.item_id);
  auto placed = sessions::place_in_download_dir(files.working, download_folder, name,
                                                [&core] { return static_cast<std::int64_t>(core.clock().unix_ms()); });
  if (!placed) return fail(ErrorKind::Io, "place mailbox file: " + placed.error().text);
  record_mailbox_history(core, item, fetched->filename, fetched->from_device, *placed);

  // Consumed only now that nothing of it can be lost here.
  auto completed = mailbox::complete_mailbox_item(*server, item.item_id, item.block_count);
  // The file is already placed and recorded by now, so an error from here does not mean that it is
  // absent from the folder.
  if (!completed) return fail(mailbox::mailbox_error_to_core_error(completed.error()));

  FetchedMailboxFile out;
  out.saved_path = *placed;
  out.filename = fetched->filename;
  if (fetched->group) {
    out.group_id = fetched->group->id;
    out.group_name = fetched->group->name;
  }
  return out;
}

}  // namespace qv::session
