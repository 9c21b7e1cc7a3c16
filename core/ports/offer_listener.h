// The shell's listener for transfer offers, the transfer history and the
// settings. The core keeps one in the session's "offer listener lock" slot and
// calls it while holding that lock, so an implementation must return quickly
// and must never install or remove the offer listener from inside a call.
// Texts are borrowed for the call; nothing is returned. Every operation has an
// empty default, so an implementation overrides only what it shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

struct IncomingOfferFile {
  std::string name;
  std::uint64_t size = 0;
};

// An offer that reached this device, as the shell shows it.
struct IncomingOfferRecord {
  std::string offer_id;
  std::string sender_account_id;
  std::string sender_display_name;
  std::vector<IncomingOfferFile> files;
  std::uint64_t total_size = 0;
  std::optional<std::pair<std::string, std::string>> group;  // group id, group name
  std::optional<std::string> sender_user_name;
};

class OfferListener {
 public:
  virtual ~OfferListener() = default;

  virtual void on_incoming_offer(const IncomingOfferRecord&) {}
  virtual void on_offer_status(std::string_view /*offer_id*/, std::string_view /*status*/) {}
  virtual void on_mailbox_notify(std::string_view /*item_id*/, std::string_view /*sender_account_id*/,
                                 std::int64_t /*size*/) {}
  virtual void on_transfer_fallback_available(std::string_view /*offer_id*/, std::string_view /*session_id*/,
                                              std::string_view /*peer_account_id*/) {}
  // The transfer history changed (any record added, replaced, marked or removed).
  virtual void on_transfer_history_changed() {}
  virtual void on_offer_session_started(std::string_view /*offer_id*/, std::string_view /*session_id*/) {}
  virtual void on_friend_send_started(std::string_view /*account_id*/, std::string_view /*transfer_id*/,
                                      std::string_view /*lane*/, std::uint32_t /*file_count*/,
                                      std::uint64_t /*total_bytes*/) {}
  virtual void on_offer_dismissed(std::string_view /*offer_id*/, std::string_view /*reason*/) {}
  // A device-wide setting changed (app settings, PIN, auto-delete window, BLE state).
  virtual void on_settings_changed() {}
  virtual void on_friend_send_receipt(std::string_view /*transfer_id*/, std::string_view /*state*/) {}
  virtual void on_group_sends_changed(std::string_view /*group_id*/) {}
};

}  // namespace qv
