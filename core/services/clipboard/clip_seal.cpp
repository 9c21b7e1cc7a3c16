/*
 * Turns clip bodies into sealed text and back. Sealing encodes the record as JSON, pads it,
 * derives the key, draws a nonce, encrypts and base64url-encodes the nonce and ciphertext; opening
 * walks those steps backwards and passes the first failure up. The associated data is not sent as
 * such: each end builds it from what it knows, and the two must match byte for byte. Nothing is
 * kept between calls, so the key is derived anew for each message.
 */
#include "core/services/clipboard/clip_seal.h"

#include <bit>
#include <utility>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"

namespace qv::clipboard {

namespace {

constexpr std::size_t kLengthPrefix = 4;
constexpr std::size_t kMinBucket = 256;
constexpr std::size_t kLargeBucket = 65'536;
// The encoded body's first buffer: most clips are short texts.
constexpr std::size_t kBodyStartCapacity = 128;

void append_text(crypto::Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

}  // namespace

// The prefix counts towards the bucket: a 252-byte body makes 256 and stays there, a 253-byte one
// makes 257 and takes 512. Past the large bucket the size rounds up to a multiple, so 65,533 bytes
// make 65,537 and take 131,072.
std::size_t clip_padded_size(std::size_t body_length) {
  const std::size_t s = kLengthPrefix + body_length;
  if (s <= kLargeBucket) return std::max(kMinBucket, std::bit_ceil(s));
  return (s + kLargeBucket - 1) / kLargeBucket * kLargeBucket;
}

crypto::Bytes pad_clip_body(crypto::ByteView body) {
  // Zero-filled at full size, so whatever the body does not cover is already padding, and with at
  // least 256 bytes the four prefix writes are in range.
  crypto::Bytes out(clip_padded_size(body.size()), 0);
  // The cast would drop the high bits of a longer body; seal_clip_body refuses such a body before
  // it pads.
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(body.begin(), body.end(), out.begin() + kLengthPrefix);
  return out;
}

// The result is a view into `padded`, not a copy, so the caller must keep that buffer alive while
// it reads the body.
ClipResult<crypto::ByteView> unpad_clip_body(crypto::ByteView padded) {
  if (padded.size() < kLengthPrefix) return clip_fail(ClipError::seal("padded body shorter than its length prefix"));
  const std::uint64_t n = (std::uint64_t{padded[0]} << 24) | (std::uint64_t{padded[1]} << 16) |
                          (std::uint64_t{padded[2]} << 8) | std::uint64_t{padded[3]};
  // The size is known to be at least 4 here, so the subtraction cannot wrap. In a 256-byte
  // plaintext the largest length accepted is 252.
  if (n > padded.size() - kLengthPrefix) {
    return clip_fail(ClipError::seal("padded body length prefix overruns the body"));
  }
  return padded.subspan(kLengthPrefix, static_cast<std::size_t>(n));
}

// HKDF with no salt, then 32 bytes expanded with the seal label as context. Every message sealed
// here under one secret shares this key; only the associated data tells the kinds of message
// apart.
crypto::SecretBytes derive_clip_key(crypto::KeyView kex_secret) {
  const auto prk = crypto::hkdf_sha256_extract(std::nullopt, kex_secret);
  return crypto::hkdf_expand_32(prk.key(), crypto::as_bytes(crypto::labels::kClipboardSeal));
}

crypto::Bytes clip_update_aad(std::string_view clip_id, std::string_view origin_device, std::int64_t ts_ms) {
  crypto::Bytes out;
  // The 11 is three zero separators plus eight timestamp bytes.
  out.reserve(crypto::labels::kClipboardSeal.size() + clip_id.size() + origin_device.size() + 11);
  append_text(out, crypto::labels::kClipboardSeal);
  out.push_back(0);
  append_text(out, clip_id);
  // Without the separator, ids "ab" and "c" would give the same bytes as "a" and "bc".
  out.push_back(0);
  append_text(out, origin_device);
  out.push_back(0);
  const auto ts = static_cast<std::uint64_t>(ts_ms);
  // Most significant byte first, whatever the host's order: a time of 258 ends in the bytes 1, 2.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(ts >> shift));
  return out;
}

crypto::Bytes clip_fetch_aad(std::string_view clip_id, std::string_view requester_device) {
  crypto::Bytes out;
  append_text(out, crypto::labels::kClipboardFetch);
  out.push_back(0);
  append_text(out, clip_id);
  out.push_back(0);
  append_text(out, requester_device);
  return out;
}

crypto::Bytes clip_device_aad(std::string_view label, std::string_view requester_device) {
  crypto::Bytes out;
  append_text(out, label);
  out.push_back(0);
  append_text(out, requester_device);
  return out;
}

ClipResult<SealedClipText> seal_clip_body(crypto::KeyView kex_secret, crypto::ByteView body, crypto::ByteView aad) {
  if (body.size() > kClipBodyMaxLength - kLengthPrefix) {
    return clip_fail(ClipError::seal("encode: body too long for its length prefix"));
  }
  crypto::AeadNonce nonce{};
  // The key repeats across messages, and ChaCha20-Poly1305 loses both secrecy and authenticity
  // when a nonce repeats under one key, so each message needs its own.
  crypto::random_bytes(nonce);
  const auto key = derive_clip_key(kex_secret);
  // Padded and sealed in one buffer, the tag's room after the padding.
  auto buffer = pad_clip_body(body);
  const std::size_t padded = buffer.size();
  // Resizing may move the storage, so the plaintext view is made only afterwards. A 256-byte
  // bucket grows to 272 with the 16-byte tag.
  buffer.resize(padded + crypto::kTagSize);
  crypto::aead_seal_into(key.key(), nonce, crypto::ByteView(buffer.data(), padded), aad, buffer);
  return SealedClipText{crypto::base64url_encode(nonce), crypto::base64url_encode(buffer)};
}

ClipResult<wires::ClipboardUpdate> seal_clip_update(const ClipRecord& record, crypto::KeyView kex_secret) {
  std::string body;
  body.reserve(kBodyStartCapacity);
  if (auto st = encode_clip_body(clip_body_of(record), body); !st) {
    return clip_fail(ClipError::seal("encode: " + st.error().text));
  }
  // The same three fields go into the update in the clear; if the two sets differed, the receiver
  // could not open it.
  const auto aad = clip_update_aad(record.clip_id, record.origin_device, record.ts_ms);
  auto sealed = seal_clip_body(kex_secret, crypto::as_bytes(body), aad);
  if (!sealed) return clip_fail(std::move(sealed.error()));
  return wires::ClipboardUpdate{record.clip_id, record.origin_device, record.ts_ms, std::move(sealed->nonce),
                                std::move(sealed->sealed)};
}

ClipResult<crypto::Bytes> open_clip_envelope(crypto::KeyView kex_secret, std::string_view nonce,
                                             std::string_view sealed, crypto::ByteView aad) {
  auto nonce_bytes = crypto::base64url_decode(nonce);
  if (!nonce_bytes) return clip_fail(ClipError::seal("nonce b64: " + nonce_bytes.error().text));
  // Must come before the copy into the fixed-size array, which a longer nonce would overrun.
  if (nonce_bytes->size() != crypto::kNonceSize) return clip_fail(ClipError::seal("nonce must be 12 bytes"));
  auto buffer = crypto::base64url_decode(sealed);
  if (!buffer) return clip_fail(ClipError::seal("ciphertext b64: " + buffer.error().text));
  crypto::AeadNonce n{};
  std::copy(nonce_bytes->begin(), nonce_bytes->end(), n.begin());
  const auto key = derive_clip_key(kex_secret);
  // Opened in place, over the decoded ciphertext.
  if (buffer->size() < crypto::kTagSize ||
      !crypto::aead_open_into(key.key(), n, *buffer, aad,
                              std::span<std::uint8_t>(buffer->data(), buffer->size() - crypto::kTagSize))) {
    // The length test runs first, so the size minus the tag is never computed for input shorter
    // than a tag. Both cases report the same text.
    return clip_fail(ClipError::seal("aead open: AEAD open failed"));
  }
  buffer->resize(buffer->size() - crypto::kTagSize);
  return std::move(*buffer);
}

ClipResult<ClipRecord> open_clip_update(const wires::ClipboardUpdate& update, crypto::KeyView kex_secret) {
  // Rebuilt from the received fields, so a changed id, origin or time fails in the AEAD open,
  // before any of the body is parsed.
  const auto aad = clip_update_aad(update.clip_id, update.origin_device, update.ts_ms);
  auto padded = open_clip_envelope(kex_secret, update.nonce, update.sealed, aad);
  if (!padded) return clip_fail(std::move(padded.error()));
  auto body = unpad_clip_body(*padded);
  if (!body) return clip_fail(std::move(body.error()));
  // Points into `padded`, which therefore has to stay in scope until decoding is done.
  const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
  auto decoded = decode_clip_body(text);
  if (!decoded) return clip_fail(std::move(decoded.error()));
  return clip_record_of(std::move(*decoded), update.clip_id, update.origin_device, update.ts_ms);
}

ClipResult<void> open_empty_clip_request(crypto::KeyView kex_secret, std::string_view nonce,
                                         std::string_view sealed, crypto::ByteView aad, std::string_view what) {
  auto padded = open_clip_envelope(kex_secret, nonce, sealed, aad);
  if (!padded) return clip_fail(std::move(padded.error()));
  auto body = unpad_clip_body(*padded);
  if (!body) return clip_fail(std::move(body.error()));
  // An empty body still arrives as a full bucket with a zero length prefix, so emptiness can be
  // judged only after opening and unpadding.
  if (!body->empty()) return clip_fail(ClipError::seal(std::string(what) + " body must be empty"));
  return {};
}

}  // namespace qv::clipboard
