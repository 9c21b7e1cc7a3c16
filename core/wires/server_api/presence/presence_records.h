// What the presence, offer and share operations give back, read leniently:
// nothing in these replies is refused; an unexpected shape reads as defaults.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/bytes.h"

namespace qv::wires {

// At most this many well-formed device ids of "lan_candidates" are looked at.
inline constexpr std::size_t kMaxLanCandidates = 512;
// A candidate record is 1 to this many bytes.
inline constexpr std::size_t kMaxLanCandidateBytes = 256;

struct PendingOfferNote {
  std::string offer_id;
  std::string from_account;
  crypto::Bytes sealed_payload;          // empty when it does not decode
  std::optional<nlohmann::json> routing;  // as sent; null is present
  std::int64_t total_size = 0;

  friend bool operator==(const PendingOfferNote&, const PendingOfferNote&) = default;
};

struct FriendPresenceNote {
  std::string account;
  bool online = false;
  std::optional<std::vector<std::string>> online_devices;

  friend bool operator==(const FriendPresenceNote&, const FriendPresenceNote&) = default;
};

struct MailboxNote {
  std::string item_id;
  std::string from_account;
  std::int64_t size_bytes = 0;

  friend bool operator==(const MailboxNote&, const MailboxNote&) = default;
};

struct SentReceipt {
  std::string item_id;
  std::string state;

  friend bool operator==(const SentReceipt&, const SentReceipt&) = default;
};

struct PresencePingReply {
  std::vector<PendingOfferNote> pending_offers;
  std::vector<FriendPresenceNote> friend_presence;
  std::vector<MailboxNote> mailbox_notify;
  std::vector<std::string> friend_requests;
  std::vector<SentReceipt> sent_receipts;
  std::optional<std::int64_t> roster_version;
  std::optional<std::vector<std::string>> online_devices;
  std::map<std::string, crypto::Bytes> lan_candidates;  // device id -> candidate record

  friend bool operator==(const PresencePingReply&, const PresencePingReply&) = default;
};

struct CreateOfferReply {
  std::string offer_id;
  std::string status;

  friend bool operator==(const CreateOfferReply&, const CreateOfferReply&) = default;
};

struct OfferStatusReply {
  std::string status;
  std::optional<std::string> responder_device;  // never empty

  friend bool operator==(const OfferStatusReply&, const OfferStatusReply&) = default;
};

struct CreateShareReply {
  std::string share_id;
  std::int64_t expires_at = 0;

  friend bool operator==(const CreateShareReply&, const CreateShareReply&) = default;
};

PresencePingReply read_presence_ping_reply(const nlohmann::json& reply);
CreateOfferReply read_create_offer_reply(const nlohmann::json& reply);
OfferStatusReply read_offer_status_reply(const nlohmann::json& reply);
CreateShareReply read_create_share_reply(const nlohmann::json& reply);

}  // namespace qv::wires
