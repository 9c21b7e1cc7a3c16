#include "core/wires/quick_code/quick_share_code.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::wires::quick_code {

bool is_quick_share_code(std::string_view text) {
  return text.size() == kQuickShareCodeDigits &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string quick_share_code_text(std::uint32_t value) { return fmt::format("{:06}", value % 1'000'000U); }

SixDigitCode derive_six_digit_code(std::span<const std::uint8_t> id, std::span<const std::uint8_t> public_key,
                                   std::string_view label) {
  crypto::SecretBytes ikm(id.size() + public_key.size());
  auto ikm_bytes = ikm.mutable_view();
  std::copy(id.begin(), id.end(), ikm_bytes.begin());
  std::copy(public_key.begin(), public_key.end(), ikm_bytes.begin() + static_cast<std::ptrdiff_t>(id.size()));
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, ikm.view());
  const crypto::SecretBytes okm = crypto::hkdf_sha256_expand(prk.key(), crypto::as_bytes(label), 32);
  SixDigitCode out;
  std::copy_n(okm.view().begin(), 4, out.code4.begin());
  const auto& b = out.code4;
  const std::uint32_t value = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                              (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
  out.text = quick_share_code_text(value);
  return out;
}

std::string derive_quick_share_code(const nearby::CodeNonce& nonce, const nearby::EphemeralKey& ek) {
  return derive_six_digit_code(nonce, ek, crypto::labels::kQuickShareCode).text;
}

bool quick_share_codes_equal(std::string_view a, std::string_view b) {
  return crypto::equal_ct(crypto::as_bytes(a), crypto::as_bytes(b));
}

}  // namespace qv::wires::quick_code
