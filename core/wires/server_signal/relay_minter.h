// What the WebRTC transport's relay credential holds call to get a TURN
// credential for one relayed transfer and to give it back. Both operations
// run on the core runtime and never fail the caller's task: every mint ends in
// one of four outcomes, and every release ends (its failure already logged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/wires/server_signal/turn_credential.h"

namespace qv::wires {

// The 16 bytes naming one relayed transfer.
using TransferKey = crypto::ByteArray<16>;

// The key as 32 lower-case hex characters: the "transfer" of a mint and the
// last path segment of its release.
std::string transfer_key_text(const TransferKey& key);

struct RelayMintOutcome {
  enum class Kind : std::uint8_t {
    Minted,     // a credential of this transfer's own; release it when done
    Shared,     // the server's older shared form (credential absent when that failed); never released
    OverQuota,  // refused: the account's relay bandwidth is used up
    Refused,    // any other refusal or failure; the negotiation runs direct-only
  };
  Kind kind = Kind::Refused;
  std::optional<TurnCredential> credential;

  friend bool operator==(const RelayMintOutcome&, const RelayMintOutcome&) = default;
};

class RelayMinter {
 public:
  virtual ~RelayMinter() = default;

  // A credential for `transfer`, which expects to move `bytes` bytes.
  virtual boost::asio::awaitable<RelayMintOutcome> mint_relay_credential(TransferKey transfer,
                                                                          std::uint64_t bytes) = 0;
  // Gives back the credential of `transfer` (its transfer_key_text). Ok, or
  // the failure, which has been logged; callers may drop it.
  virtual boost::asio::awaitable<Status> release_relay_credential(std::string transfer) = 0;
  // True when the device belongs to an account.
  virtual bool has_account_id() const = 0;
};

}  // namespace qv::wires
