// What the core session remembers of the offers in flight, in memory only:
// the inbox's facts about offers it surfaced (who sent them, their transfer
// ids, their prompts' time-to-live tasks), the answers' side tables, and the
// sending side's ended offers, accepting devices, status polls and post-accept
// runs. Each piece sits behind its own NamedMutex, taken alone and only for
// one lookup or change; nothing here is written to disk.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <functional>
#include <memory>
#include <optional>

#include "core/domain/capped_ordered_map.h"
#include "core/services/offers/offer_frontier.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/join_handle.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {
class CoreSession;
}
namespace qv::sessions {
class SendListener;
}

namespace qv::offers {

// One post-accept attempt's input: the offer and its files with their paths.
struct OfferSendJob {
  std::string offer_id;
  std::string to_account;
  std::string session_hint;
  std::optional<std::string> target_device;  // the accepting device, else the offer's target
  std::vector<sessions::SendFile> files;
};
// The body of one attempt: opens the send and runs it to its end.
using OfferSendAttempt = std::function<Status(session::CoreSession& core, const OfferSendJob& job,
                                              const std::shared_ptr<sessions::SendListener>& listener)>;

// Every bound of the offer services, read from one place so a test steps the
// core's clock past it instead of waiting.
struct OfferTimings {
  std::uint64_t poll_interval_ms = 2'000;  // between two status requests
  std::uint32_t poll_ticks = 15;           // status requests before the offer counts as expired
  std::uint64_t offer_ttl_ms = 30'000;     // how long a surfaced offer stays prompted
  std::uint64_t respond_timeout_ms = 20'000;  // the server leg of an answer
  std::uint64_t redirect_timeout_ms = 10'000;  // handing an accept to a sibling
  std::uint64_t auto_accept_timeout_ms = 30'000;  // an automatic answer
  std::uint64_t ble_hold_ms = 20'000;      // receiver_unreachable held while BLE still tries
  std::uint64_t ble_push_budget_ms = 20'000;   // all the dialing of one offer's BLE push
  std::uint64_t ble_reached_hold_ms = 30'000;  // the hold once the BLE line reached a device
  std::uint64_t ble_dial_poll_ms = 250;        // between two looks for a dialed link
  std::vector<std::uint64_t> post_accept_backoffs_ms{5'000, 15'000};
  std::uint64_t attempt_timeout_ms = 30'000;   // an attempt without progress
  std::uint64_t attempt_ceiling_ms = 120'000;  // an attempt whose data moves
  std::uint32_t auto_accept_in_flight_cap = 4;
  std::uint32_t reprompt_budget = 3;
};

// Why an offer this device sent has ended.
enum class OfferEnd : std::uint8_t { Declined = 0, CancelledHere = 1, Delivered = 2 };

inline constexpr std::size_t kSeenOffersCap = 256;
inline constexpr std::size_t kOfferFactsCap = 64;
inline constexpr std::size_t kPostAcceptRanCap = 256;
inline constexpr std::size_t kMaxOfferIdBytes = 64;

// One mailbox send to a friend, until the heartbeat settles its receipts.
struct MailboxReceiptBatch {
  std::set<std::string> settled_items;
  std::uint64_t file_count = 0;
  std::uint64_t reported = 0;
};

struct OfferBook {
  NamedMutex<OfferTimings> timings{"offer timings lock"};

  // --- the receiving side
  NamedMutex<CappedOrderedMap<bool>> seen{"seen offers lock", kSeenOffersCap};
  NamedMutex<CappedOrderedMap<std::string>> senders{"pending offer senders lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<std::string>> from_accounts{"pending offer from-account lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<std::string>> hints{"pending offer hints lock", kOfferFactsCap};
  // Each surfaced offer as the delegated line a redirect hands to a sibling.
  NamedMutex<CappedOrderedMap<wires::TransferOffer>> frames{"pending offer frames lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<JoinHandle>> ttl_tasks{"offer ttl tasks lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<bool>> dismissed{"dismissed offers lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<std::uint32_t>> reprompts{"offer reprompts lock", kOfferFactsCap};
  // Sending account -> Unix ms of the last accept of one of its offers.
  NamedMutex<CappedOrderedMap<std::int64_t>> accepted_accounts{"accepted offer accounts lock", kOfferFactsCap};
  // "account transfer-id" -> Unix ms: sessions of these transfers skip consent.
  NamedMutex<CappedOrderedMap<std::int64_t>> accepted_transfers{"accepted transfers lock", kOfferFactsCap};
  std::atomic<std::uint32_t> auto_accept_in_flight{0};

  // --- the sending side
  NamedMutex<CappedOrderedMap<OfferEnd>> ended{"ended offers lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<std::string>> accept_devices{"accept devices lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<JoinHandle>> poll_tasks{"poll tasks lock", kOfferFactsCap};
  NamedMutex<CappedOrderedMap<bool>> post_accept_ran{"post accept ran lock", kPostAcceptRanCap};
  // Offer id -> file id (32 hex) -> the highest offset delivered of it: what
  // a later run of the offer need not send again.
  NamedMutex<OfferFrontier> frontier{"offer frontier lock", kOfferFrontierCap};
  // Offers with a post-accept ladder in flight.
  NamedMutex<std::set<std::string>> runs{"offer runs lock"};
  // Offer id -> the sessions whose own failed history rows stand for its
  // failed ladder, removed with the offer's row once it is delivered.
  NamedMutex<CappedOrderedMap<std::vector<std::string>>> session_rows{"offer session rows lock", kOfferFactsCap};
  // The receipt registry of mailbox sends: item id -> the batch ref of the
  // send that uploaded it, and each batch. Taken in this order, never both.
  NamedMutex<std::map<std::string, std::string>> receipt_items{"receipt item lock"};
  NamedMutex<std::map<std::string, MailboxReceiptBatch>> receipt_batches{"receipt batch lock"};
  // Empty: the real send (post_accept.h); tests put a stand-in here.
  NamedMutex<OfferSendAttempt> send_attempt{"offer send attempt lock"};

  // The stores' write-order locks: each held across encoding and writing its
  // file, so the file always holds the latest change.
  NamedMutex<std::monostate> pending_write{"pending sends write lock"};
  NamedMutex<std::monostate> answered_write{"answered offers write lock"};
};

// The fact `facts` holds for `offer_id` (its sender, account or hint), if any.
inline std::optional<std::string> offer_fact(NamedMutex<CappedOrderedMap<std::string>>& facts, std::string_view offer_id) {
  return facts.with([&](const CappedOrderedMap<std::string>& m) -> std::optional<std::string> {
    const auto* v = m.find(offer_id);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
}

}  // namespace qv::offers
