// The seal every clipboard message travels under. A body is padded to a
// bucket size (a 4-byte big-endian length, the body, zeros: 256, 512, …
// 65,536 bytes, then multiples of 65,536) so its length tells little, and
// sealed with ChaCha20-Poly1305 under a key drawn from the connection's
// key-exchange secret. The associated data binds each message to what it
// claims in the clear (an update's id, origin and time) or to the device
// that asked (a fetch, a pull and its answer), so a message moved to another
// clip or another connection does not open. Nonce and ciphertext are
// URL-safe base64 without padding. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/services/clipboard/clip_error.h"
#include "core/services/clipboard/clip_record.h"
#include "core/wires/control/sync_messages.h"

namespace qv::clipboard {

// The largest body the 4-byte length prefix can name.
inline constexpr std::uint64_t kClipBodyMaxLength = 0xFFFF'FFFFULL;

// The padded length of a body of `body_length` bytes.
std::size_t clip_padded_size(std::size_t body_length);

crypto::Bytes pad_clip_body(crypto::ByteView body);
// The body inside a padded plaintext; the padding bytes are not judged.
ClipResult<crypto::ByteView> unpad_clip_body(crypto::ByteView padded);

crypto::SecretBytes derive_clip_key(crypto::KeyView kex_secret);

crypto::Bytes clip_update_aad(std::string_view clip_id, std::string_view origin_device, std::int64_t ts_ms);
crypto::Bytes clip_fetch_aad(std::string_view clip_id, std::string_view requester_device);
// For a pull (labels::kClipboardPull) and its answer (labels::kClipboardPullReply).
crypto::Bytes clip_device_aad(std::string_view label, std::string_view requester_device);

// A message's two sealed texts.
struct SealedClipText {
  std::string nonce;
  std::string sealed;
};

// Pads `body`, draws a nonce and seals under the connection's key with `aad`.
ClipResult<SealedClipText> seal_clip_body(crypto::KeyView kex_secret, crypto::ByteView body, crypto::ByteView aad);

// The update that carries `record` (its id, origin and time in the clear).
ClipResult<wires::ClipboardUpdate> seal_clip_update(const ClipRecord& record, crypto::KeyView kex_secret);

// The padded plaintext of a message, after the nonce's checks (12 bytes,
// canonical base64) and the AEAD open with the `aad` the receiver built.
ClipResult<crypto::Bytes> open_clip_envelope(crypto::KeyView kex_secret, std::string_view nonce,
                                             std::string_view sealed, crypto::ByteView aad);

// Opens an update and reads its body as the record it describes, with the
// id, origin and time the message states in the clear.
ClipResult<ClipRecord> open_clip_update(const wires::ClipboardUpdate& update, crypto::KeyView kex_secret);

// A request (fetch or pull) carries an empty body: opens it and refuses any
// other body with Seal "`what` body must be empty".
ClipResult<void> open_empty_clip_request(crypto::KeyView kex_secret, std::string_view nonce,
                                         std::string_view sealed, crypto::ByteView aad, std::string_view what);

}  // namespace qv::clipboard
