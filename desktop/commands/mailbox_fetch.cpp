#include "desktop/commands/mailbox_fetch.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "core/domain/json_object_writer.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/obs/log.h"
#include "core/services/mailbox/mailbox_error.h"
#include "core/services/mailbox/mailbox_history.h"
#include "core/services/mailbox/mailbox_keys.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/services/sessions/download_dir/download_placement.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/session_facade.h"
#include "core/session/transfer_history.h"
#include "core/transfer/mailbox/mailbox_assemble.h"
#include "desktop/commands/mailbox_core_calls.h"

namespace qv::desktop {
namespace mailbox_fetch_detail {

constexpr std::string_view kMailboxFetchLog = "qv::desktop::mailbox";

struct RosterDevice {
  crypto::Ed25519PublicKey key{};
  std::string name;
};

// The verified roster's devices by id; empty when it cannot be read (an
// own-device sender is then not named, never trusted unchecked).
std::map<std::string, RosterDevice, std::less<>> roster_devices(session::CoreSession& core) {
  std::map<std::string, RosterDevice, std::less<>> out;
  auto members = accounts::session_roster_members(core);
  if (!members) return out;
  for (const auto& m : *members) {
    auto body = identity::decode_cert_body(m.body);
    if (body) out[identity::key_id_hex(body->did)] = RosterDevice{body->did, body->name};
  }
  return out;
}

Status record(session::CoreSession& core, const wires::MailboxItem& item, const mailbox::FetchedMailboxItem& opened,
              const std::string& own_account, const std::map<std::string, RosterDevice, std::less<>>& roster,
              const std::filesystem::path& path) {
  const auto peer = mailbox::mailbox_peer_name(
      own_account, item, opened.from_device,
      [&](std::string_view device) -> std::optional<std::string> {
        auto it = roster.find(device);
        return it == roster.end() ? std::nullopt : std::optional<std::string>(it->second.name);
      },
      [&](std::string_view account) { return friends::friend_label_name(core, account).value_or(""); });
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  auto rec = mailbox::mailbox_recv_history_record(item, opened.filename, opened.from_device, path.string(),
                                                  ec ? 0 : size, peer,
                                                  static_cast<std::int64_t>(core.clock().unix_ms() / 1000));
  return session::persist_transfer_history(core, std::move(rec));
}

void record_or_log(session::CoreSession& core, const wires::MailboxItem& item, const mailbox::FetchedMailboxItem& opened,
                   const std::string& own_account, const std::map<std::string, RosterDevice, std::less<>>& roster,
                   const std::filesystem::path& path) {
  if (auto done = record(core, item, opened, own_account, roster, path); !done)
    log::warn(kMailboxFetchLog, "persist mailbox recv history failed", {{"error", done.error().text}});
}

// The fetched part file becomes the whole file at `working`.
Status finish_file(const mailbox::FetchedMailboxItem& opened, const std::filesystem::path& part,
                   const std::filesystem::path& working) {
  std::error_code ec;
  if (opened.file_offset == 0) {
    std::filesystem::rename(part, working, ec);
    if (ec) return fail(ErrorKind::Io, "finalize mailbox file: " + ec.message());
    return {};
  }
  if (!opened.assembled_sha) return fail(ErrorKind::VerificationFailed, "mailbox remainder missing assembled SHA");
  const auto have = std::filesystem::file_size(working, ec);
  const std::uint64_t prefix = ec ? 0 : have;
  if (prefix < opened.file_offset)
    return fail(ErrorKind::InvalidArgument, "mailbox remainder needs a " + std::to_string(opened.file_offset) +
                                                "-byte live prefix, found " + std::to_string(prefix));
  auto assembled = working;
  assembled.replace_extension("qvassembled");
  if (auto joined = transfer::mailbox_assemble(working, opened.file_offset, part, assembled, *opened.assembled_sha);
      !joined)
    return joined;
  std::filesystem::remove(part, ec);
  std::filesystem::rename(assembled, working, ec);
  if (ec) return fail(ErrorKind::Io, "finalize assembled remainder: " + ec.message());
  return {};
}

}  // namespace mailbox_fetch_detail

Result<FetchedMailboxFile> fetch_mailbox_item_to_downloads(session::CoreSession& core, std::string_view item_id) {
  using namespace mailbox_fetch_detail;
  auto server = mailbox_server_for(core);
  if (!server) return std::unexpected(std::move(server.error()));
  auto listed = mailbox::list_mailbox_items(*server);
  if (!listed) return std::unexpected(mailbox::mailbox_error_to_core_error(listed.error()));
  auto found = std::ranges::find(*listed, item_id, &wires::MailboxItem::item_id);
  if (found == listed->end()) return fail(ErrorKind::InvalidArgument, "mailbox item not found: " + std::string(item_id));
  const wires::MailboxItem item = *found;

  auto folder = session::download_dir(core);
  if (!folder) return fail(ErrorKind::Io, "no download folder");
  const auto working = *folder / (item.item_id + ".qvdownload");
  const auto part = *folder / (item.item_id + ".qvpart");

  auto material = session::session_identity_material(core);
  if (!material) return std::unexpected(std::move(material.error()));
  // A friend's or a group's item is sealed to the account, an own device's
  // to this device: both keys are offered.
  const auto keys = mailbox::mailbox_unwrap_keys(material->kex_secret, &material->account_secret);
  const auto roster = roster_devices(core);
  const transfer::MailboxSenderKeys sender_keys = [&](std::string_view device) -> std::optional<crypto::Ed25519PublicKey> {
    auto it = roster.find(device);
    return it == roster.end() ? std::nullopt : std::optional(it->second.key);
  };
  auto opened = mailbox::fetch_and_open_mailbox_item(*server, item, keys, sender_keys, part);
  if (!opened) return std::unexpected(mailbox::mailbox_error_to_core_error(opened.error()));
  if (auto finished = finish_file(*opened, part, working); !finished) return std::unexpected(std::move(finished.error()));

  const std::string own_account = server->account_id;
  record_or_log(core, item, *opened, own_account, roster, working);
  const std::string name = sessions::sanitize_file_name(opened->filename).value_or(item.item_id);
  auto placed = sessions::place_in_download_dir(working, *folder, name, [&] {
    return static_cast<std::int64_t>(core.clock().unix_ms());
  });
  if (!placed) return fail(ErrorKind::Io, "place mailbox file: " + placed.error().text);
  record_or_log(core, item, *opened, own_account, roster, *placed);

  // Consumed only now that the file is in its place: an earlier failure
  // leaves the item to fetch again. A refused completion leaves it listed,
  // and the file stays where it is.
  if (auto completed = mailbox::complete_mailbox_item(*server, item.item_id, item.block_count); !completed)
    log::warn(kMailboxFetchLog, "mailbox item placed but not completed on the server",
              {{"item", item.item_id}, {"error", mailbox::mailbox_error_text(completed.error())}});

  FetchedMailboxFile out{placed->string(), opened->filename, std::nullopt, std::nullopt};
  if (opened->group) {
    out.group_id = opened->group->id;
    out.group_name = opened->group->name;
  }
  return out;
}

std::string fetched_mailbox_file_json(const FetchedMailboxFile& f) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("saved_path", f.saved_path);
  (void)w.string_member("filename", f.filename);
  (void)w.opt_string_member("group_id", f.group_id);
  (void)w.opt_string_member("group_name", f.group_name);
  (void)w.close_object();
  return out;
}

}  // namespace qv::desktop
