// The recovery escrow between this device and the account server: the
// recovery record kept in the key store, the signed upload of a freshly
// sealed escrow with its version rule, and the fetch that opens one.
//
// Everything here blocks on the disk or the network: call from a plain
// (offload) thread, never a runtime worker. No text here holds the phrase,
// its entropy or the seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/keystore/keystore_blob.h"
#include "core/ports/server_api.h"
#include "core/services/recovery/recovery_error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::recovery {

// The recovery record replaced whole under the key store's save lock, so a
// concurrent key store change is never lost. NoAccount (nothing changed) on
// a locked store or one without an account seed; the save's errors.
Status store_recovery_state(session::CoreSession& core, identity::RecoveryRecord record);

// What the signed upload needs besides the client.
struct EscrowUploader {
  std::string_view account_id;
  std::string_view device_id;
  crypto::KeyView device_seed;  // signs the request contract in the body
};

// Seals and PUTs the escrow at `blob_version`: Wrap when sealing fails,
// Server for the server's refusal (EscrowStaleVersion among them).
RecoveryResult<void> upload_recovery_escrow(const ServerApi& api, const EscrowUploader& who, crypto::ByteView entropy,
                                            crypto::KeyView account_seed, std::uint64_t blob_version,
                                            std::int64_t now_secs, std::size_t cap_bytes);

// Seals the escrow under `entropy` at the next version and uploads it; on
// success a stored recovery record takes that version. Errors: the client's;
// NoAccount; Internal "recovery escrow not updated: the server holds a newer
// backup (version > {v}) than this device has ever written — another device
// replaced it" (the key store untouched); the rest converted.
Status update_recovery_escrow(session::CoreSession& core, crypto::ByteView entropy, crypto::KeyView account_seed);

// After an installed rotation: re-seals the escrow under the new account
// seed when this device holds a recovery record. A failure is a warning,
// never the rotation's.
void rewrap_escrow_after_rotation(session::CoreSession& core);

struct OpenedEscrow {
  crypto::SecretBytes account_seed;
  std::optional<std::string> account_id;  // as the server named it
  std::uint64_t blob_version = 0;          // the version the server holds (0 when it named none)
};

// Fetches the handle's escrow with the one-time code and opens it. A missing
// escrow and a wrong phrase are both EscrowDidNotOpen; other refusals Server.
RecoveryResult<OpenedEscrow> fetch_and_open_escrow(const ServerApi& api, std::string_view handle,
                                                   std::string_view otp_code, crypto::ByteView entropy,
                                                   std::size_t cap_bytes);

}  // namespace qv::recovery
