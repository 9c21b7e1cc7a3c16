/*
 * Derives id texts from public keys and checks id texts that arrive from elsewhere. Both routes
 * end in 64 lower-case digits, so their results can be compared directly.
 */
#include "core/identity/key_id.h"

#include <algorithm>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"

namespace qv::identity {

std::string key_id_hex(const crypto::Ed25519PublicKey& public_key) {
  return crypto::hex_lower(crypto::sha256_digest(public_key));
}

std::string normalize_id_text(std::string_view text) {
  std::string out(text);
  // Explicit ranges keep the folding independent of the process locale.
  std::ranges::transform(out, out.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; });
  return out;
}

Result<std::string> checked_id_text(std::string_view text, std::string_view what) {
  // Length is judged before content, so 63 characters with a bad digit report the length.
  if (text.size() != 64)
    return fail(ErrorKind::InvalidArgument, fmt::format("{} must be 64 hex chars, got {}", what, text.size()));
  const bool hex = std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return fail(ErrorKind::InvalidArgument, fmt::format("{} is not valid hex", what));
  return normalize_id_text(text);
}

}  // namespace qv::identity
