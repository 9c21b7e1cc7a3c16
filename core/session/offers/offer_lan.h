// Offers and answers over the LAN control line and the signalling relay,
// between devices of this account: the pushing device opens the LAN anchor
// rung to a sibling whose control address it has on record (and the relay
// rung to it over the signalling client, opened on demand), proves both ends with the key exchange, then writes one
// transfer-offer or transfer-offer-respond line on the sealed rung. Best effort: every failure is one debug line, and the server
// lane carries the offer meanwhile. The handlers of inbound lines check what
// the carrier authenticated before the inbox or the sender acts on them.
//
// Pushes run on short-lived plain threads holding the session weakly; the
// handlers run on the carrier's blocking thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

#include "core/services/nearby/anchor_rung.h"
#include "core/wires/control/control_message.h"

namespace qv::session {

class CoreSession;

// At most this many LAN pushes run at once in the process.
inline constexpr int kOfferLanPushSlots = 8;

// The transfer-offer line of a new offer, as every lane writes it.
wires::TransferOffer new_offer_line(std::string from_account, std::string_view offer_id, const crypto::Bytes& sealed,
                                    std::uint64_t total_size);

// Pushes the offer to every device of the recipient account but this one.
// Devices of another account are reached through the friend road, not here.
void start_offer_lan_push(CoreSession& core, const std::string& to_account, const std::string& offer_id,
                          const crypto::Bytes& sealed, std::uint64_t total_size);

// Opens `rung` (the LAN anchor, or the signalling relay) to
// the sibling `device`, proves it with the key exchange (15 s at most on the
// host's clock) and writes `line` on the sealed rung. Blocks: call it from a
// plain thread.
Status push_offer_line(const std::weak_ptr<CoreSession>& core, const std::string& device, wires::ControlMessage line,
                       nearby::AnchorRung rung = nearby::AnchorRung::Lan);

// Pushes the answer to the device that sent the offer: over the LAN, or
// over the relay (`via_relay`) once the server leg of the answer failed.
void push_offer_answer(CoreSession& core, std::string_view offer_id, std::string_view status, bool via_relay = false);

// An inbound transfer-offer from `peer`, whose account the carrier proved
// (`peer_account`, none when it proved none). Refusals are logged and dropped.
void handle_offer_line(CoreSession& core, const wires::TransferOffer& offer, std::string_view peer,
                       const std::optional<std::string>& peer_account);

// An inbound answer from the device `peer` to an offer this device sent.
void handle_offer_respond_line(CoreSession& core, const wires::TransferOfferRespond& answer, std::string_view peer);

// What the handlers refuse before any state is read: the length caps and the
// answer's vocabulary. The refusal's log text, or none.
std::optional<std::string> offer_line_refusal(const wires::TransferOffer& offer);
std::optional<std::string> offer_respond_refusal(const wires::TransferOfferRespond& answer);

}  // namespace qv::session
