// The JSON stores of the data folder as found on disk, damaged or written by
// another version: every reader of the open gets the same bytes. Beyond not
// crashing: a decoded transfer history, app settings record or link state
// or contact store survives its own writer unchanged (what the open takes in, the next write
// keeps).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/services/accounts/link_state.h"
#include "core/services/clipboard/clipboard_prefs.h"
#include "core/services/friends/contact_store.h"
#include "core/services/friends/friend_stores.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/services/offers/answered_offers.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/app_prefs.h"
#include "core/session/retention_prefs.h"
#include "core/session/transfer_history_record.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace qv;

  if (auto history = session::decode_transfer_history(text)) {
    auto again = session::decode_transfer_history(session::encode_transfer_history(*history));
    QV_FUZZ_CHECK(again && *again == *history);
  }
  if (auto prefs = session::parse_app_prefs(text)) {
    auto again = session::parse_app_prefs(session::serialize_app_prefs(*prefs));
    QV_FUZZ_CHECK(again && *again == *prefs);
  }
  if (auto link = accounts::parse_link_state(text)) {
    auto again = accounts::parse_link_state(accounts::encode_link_state(*link));
    QV_FUZZ_CHECK(again && again->profile == link->profile && again->handles == link->handles);
  }
  if (auto sends = groups::decode_group_sends_file(text)) {
    // An older file's nulls and any-JSON details are written in the stored
    // layout once; from then on the bytes stay as they are.
    const std::string written = groups::encode_group_sends_file("", sends->sends);
    auto again = groups::decode_group_sends_file(written);
    QV_FUZZ_CHECK(again && groups::encode_group_sends_file("", again->sends) == written);
  }
  (void)session::parse_retention_prefs(text);
  if (auto contacts = friends::decode_contact_store(text)) {
    auto again = friends::decode_contact_store(friends::encode_contact_store(*contacts));
    QV_FUZZ_CHECK(again && again->fields == contacts->fields &&
                  again->owner_account.value_or("") == contacts->owner_account.value_or(""));
  }
  (void)friends::decode_friend_device_ids(text);
  (void)friends::decode_label_store(text);
  (void)friends::decode_proven_devices(text);
  (void)friends::decode_lan_address_book(text);
  if (auto groups_file = groups::decode_group_store(text)) {
    auto again = groups::decode_group_store(groups::encode_group_store(*groups_file));
    QV_FUZZ_CHECK(again.has_value() && again->fields == groups_file->fields);
  }
  (void)groups::decode_share_store(text);
  if (auto answers = offers::decode_answered_offers(text)) {
    offers::AnsweredOffers held;
    for (auto& [id, a] : *answers) held.insert(id, a);
    auto again = offers::decode_answered_offers(offers::encode_answered_offers(held));
    QV_FUZZ_CHECK(again && again->size() == held.entries.size());
  }
  if (auto sends = offers::decode_pending_sends(text); sends && sends->size() <= offers::kPendingSendsCap) {
    offers::PendingSends held;
    for (auto& [id, p] : *sends) offers::insert_pending_send(held, id, p);
    auto again = offers::decode_pending_sends(offers::encode_pending_sends(held));
    QV_FUZZ_CHECK(again && again->size() == held.entries.size());
    for (const auto& [id, p] : *again) {
      const auto* kept = offers::find_pending_send(held, id);
      QV_FUZZ_CHECK(kept && kept->files == p.files && kept->target_device == p.target_device && kept->seq == p.seq);
    }
  }
  (void)clipboard::decode_clipboard_prefs(text);
  return 0;
}
