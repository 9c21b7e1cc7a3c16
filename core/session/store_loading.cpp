/*
 * Fills a session's in-memory stores from the data directory when it opens. Each store is read and
 * decoded by load_one, checked against the signed-in account where its file carries an owner, and
 * then moved into the session inside with(). A store that is missing, undecodable or owned by
 * another account is skipped, and loading goes on with the next one. The LAN address book has its
 * own entry point, because its entries are also filtered by age against the session clock.
 */
#include "core/session/store_loading.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/obs/log.h"
#include "core/services/clipboard/clipboard_prefs.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/services/offers/offer_stores.h"
#include "core/session/app_prefs.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"
#include "core/session/retention_prefs.h"
#include "core/session/store_file.h"
#include "core/session/transfer_history_record.h"

namespace qv::session {
namespace {

// Binds load_store_file to the session's directory and clock. The clock's milliseconds are divided
// down to the seconds that name a file moved aside. T has to be given by the caller, since it
// cannot be deduced from the decoder.
template <class T, class Decode>
std::optional<T> load_one(CoreSession& core, std::string_view name, std::string_view target, Decode decode) {
  return load_store_file<T>(core.data_dir(), name, core.clock().unix_ms() / 1000, target,
                            [&](std::string_view text) { return decode(text); });
}

void load_contacts(CoreSession& core, std::string_view account_id) {
  if (account_id.empty()) return;  // without an account contacts.json is not read at all
  auto store = load_one<friends::ContactStore>(core, friends::kContactsFile, friends::kFriendsLogTarget,
                                               friends::decode_contact_store);
  if (!store) return;
  // A file without an owner counts as owned by "". The account id is not empty here, so such a
  // file is refused like one of another account.
  if (store->owner_account.value_or("") != account_id) {
    log::warn(friends::kFriendsLogTarget, "contacts.json belongs to another account; ignoring it");
    return;
  }
  core.friends().contacts.with([&](friends::ContactStore& c) { c = std::move(*store); });
}

// The account id is part of the file name, so each account has its own file and no owner check is
// made after decoding.
void load_friend_devices(CoreSession& core, std::string_view account_id) {
  auto ids = load_one<friends::FriendDeviceIds>(core, friends::friend_devices_file_name(account_id),
                                                friends::kFriendsLogTarget, friends::decode_friend_device_ids);
  if (ids) core.friends().device_ids.with([&](friends::FriendDeviceIds& m) { m = std::move(*ids); });
}

void load_friend_labels(CoreSession& core, std::string_view account_id) {
  auto labels = load_one<friends::LabelStore>(core, friends::kFriendLabelsFile, friends::kFriendsLogTarget,
                                              friends::decode_label_store);
  // An empty account id never matches, not even an empty owner.
  if (!labels || account_id.empty() || labels->owner != account_id) return;
  core.friends().labels.with([&](friends::LabelStore& l) { l = std::move(*labels); });
}

// Unlike contacts, an empty account id is not turned away: a file whose owner is also empty is
// accepted. An owner mismatch is passed over without a warning.
void load_proven_devices(CoreSession& core, std::string_view account_id) {
  auto file = load_one<friends::ProvenDevicesFile>(core, friends::kProvenDevicesFile, friends::kFriendsLogTarget,
                                                   friends::decode_proven_devices);
  if (!file || file->owner != account_id) return;
  core.friends().proven.with([&](friends::ProvenDevices& p) {
    // The table is keyed by the lowercase hex SHA-256 of the device key, 64 characters long, which
    // is computed here from the key in the file.
    for (const auto& [account, key] : file->devices)
      p.insert(crypto::hex_lower(crypto::sha256_digest(key)), friends::ProvenDevice{account, key});
  });
}

void load_groups(CoreSession& core, std::string_view account_id) {
  auto store = load_one<groups::GroupStore>(core, groups::kGroupsFile, groups::kGroupsLogTarget,
                                            groups::decode_group_store);
  if (!store) return;
  // With no account signed in, a missing or empty owner equals the empty account id, so those
  // groups are loaded. With an account, the same file is refused with the warning.
  if (store->owner_account.value_or("") != account_id) {
    log::warn(groups::kGroupsLogTarget, "groups.json belongs to another account; ignoring it");
    return;
  }
  core.group_stores().groups.with([&](groups::GroupStore& g) { g = std::move(*store); });
}

void load_group_sends(CoreSession& core, std::string_view account_id) {
  if (account_id.empty()) return;  // group sends belong to an account
  auto file = load_one<groups::GroupSendsFile>(core, groups::kGroupSendsFile, groups::kGroupsLogTarget,
                                               groups::decode_group_sends_file);
  if (!file) return;
  if (file->owner_account.value_or("") != account_id) {
    // The warning is kept for files that really hold sends. One with an empty list is ignored
    // silently, and in both cases it stays where it is.
    if (!file->sends.empty())
      log::warn(groups::kGroupsLogTarget, "group_sends.json belongs to another account; ignoring it");
    return;
  }
  groups::install_group_sends(core, account_id, std::move(*file));
}

}  // namespace

// The order of the calls is also the order in which their warnings reach the log, and the tests
// compare that sequence. The stores from the transfer history on carry no owner check here.
void load_persisted_stores(CoreSession& core, std::string_view account_id) {
  load_contacts(core, account_id);
  load_friend_devices(core, account_id);
  load_friend_labels(core, account_id);
  load_proven_devices(core, account_id);
  load_groups(core, account_id);
  load_group_sends(core, account_id);

  if (auto history = load_one<std::vector<TransferHistoryRecord>>(core, kTransferHistoryFile, kHistoryLogTarget,
                                                                  decode_transfer_history)) {
    core.transfer_history().with([&](auto& h) { h = std::move(*history); });
  }
  // Two optionals are nested here. The outer one is empty when the file is missing or did not
  // decode, and then the session's value is left alone. The inner one may be empty in a file that
  // decoded well, and that empty value is stored.
  if (auto days = load_one<std::optional<std::uint32_t>>(core, kRetentionPrefsFile, kHistoryLogTarget,
                                                         parse_retention_prefs)) {
    core.auto_delete_days().with([&](auto& d) { d = *days; });
  }
  if (auto prefs = load_one<AppPrefs>(core, kAppSettingsFile, kSettingsLogTarget, parse_app_prefs)) {
    core.app_settings().with([&](AppPrefs& p) { p = std::move(*prefs); });
  }
  if (auto pending = load_one<std::vector<std::pair<std::string, offers::PendingSend>>>(
          core, offers::kPendingSendsFile, "qv::svc::offers", offers::decode_pending_sends)) {
    core.offers().pending.with([&](offers::PendingSends& table) {
      for (auto& [id, send] : *pending) offers::insert_pending_send(table, std::move(id), std::move(send));
    });
  }
  if (auto answered = load_one<std::vector<std::pair<std::string, offers::AnsweredOffer>>>(
          core, offers::kAnsweredOffersFile, "qv::svc::offers", offers::decode_answered_offers)) {
    core.offers().answered.with([&](offers::AnsweredOffers& a) {
      for (auto& [id, answer] : *answered) a.insert(std::move(id), answer);
    });
  }
  auto clip = load_one<clipboard::ClipboardPrefs>(core, clipboard::kClipboardPrefsFile, "qv::svc::clipboard",
                                                  clipboard::decode_clipboard_prefs);
  // Called even when nothing was loaded, with default preferences in that case, so the clipboard
  // state is set up on every open.
  clipboard::load_clip_state(core.clipboard(), clip.value_or(clipboard::ClipboardPrefs{}));
  if (auto shares = load_one<groups::ShareStore>(core, groups::kSharesFile, groups::kGroupsLogTarget,
                                                 groups::decode_share_store)) {
    core.group_stores().shares.with([&](groups::ShareStore& s) { s = std::move(*shares); });
  }
}

void load_lan_address_book(CoreSession& core) {
  auto book = load_one<friends::LanAddressBook>(core, friends::kLanAddressBookFile, "qv::svc::discovery",
                                                friends::decode_lan_address_book);
  if (!book) return;
  const std::int64_t now_ms = static_cast<std::int64_t>(core.clock().unix_ms());
  const std::int64_t kept_for = core.friend_timings().lan_address_kept_for.count();
  // Entries older than the limit are dropped, and one exactly kept_for milliseconds old stays. A
  // timestamp in the future gives a negative age and stays too.
  std::erase_if(*book, [&](const auto& e) {
    std::int64_t age = 0;
    // The subtraction can overflow on an extreme timestamp from the file. With ts at the lowest
    // 64-bit value and a positive clock, the true age does not fit, so it is set to kept_for + 1
    // and the entry is erased. Signed overflow without this check would be undefined behaviour.
    if (__builtin_sub_overflow(now_ms, e.second.ts, &age)) age = e.second.ts < 0 ? kept_for + 1 : 0;
    return age > kept_for;
  });
  // Done after the filter, so just the surviving entries are stamped. They all get the same
  // restore time, and ts keeps its stored value.
  for (auto& [id, target] : *book) target.restored_ms = now_ms;
  core.friends().lan_book.with([&](friends::LanAddressBook& b) { b = std::move(*book); });
}

}  // namespace qv::session
