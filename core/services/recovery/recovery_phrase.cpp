/*
 * Converts 16 bytes of entropy to twelve words and back by treating the entropy and a 4-bit
 * checksum as one string of 132 bits, cut into 11-bit word indexes. Both directions number bits
 * from the top of the first byte, so their two bit loops must stay mirror images. Decoding checks
 * the word count, then each word, then the checksum, and stops at the first fault.
 */
#include "core/services/recovery/recovery_phrase.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/domain/crypto/bip39_words.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/utf8.h"
#include "core/obs/fatal.h"

namespace qv::recovery {
namespace detail_recovery_phrase {

constexpr std::size_t kBitsPerWord = 11;
// 16 entropy bytes and the checksum byte (its high four bits used).
constexpr std::size_t kWorkBytes = crypto::kRecoveryEntropySize + 1;

// Twelve words of 11 bits leave 132 - 128 = 4 bits for the checksum; the low half of the byte is
// cleared because no word carries it.
std::uint8_t checksum_nibble(crypto::ByteView entropy) { return crypto::sha256_digest(entropy)[0] & 0xF0; }

// The word's index in the sorted list, by binary search over its bytes.
std::optional<std::uint16_t> word_index(std::string_view word) {
  // The search range is [lo, hi), so an unknown word ends with lo == hi. It depends on the list
  // being in byte order.
  std::size_t lo = 0;
  std::size_t hi = crypto::kBip39WordCount;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::string_view at = crypto::bip39_english_word(static_cast<std::uint16_t>(mid));
    if (at == word) return static_cast<std::uint16_t>(mid);
    if (at < word) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

}  // namespace detail_recovery_phrase

crypto::SecretBytes encode_recovery_phrase(crypto::ByteView entropy) {
  using namespace detail_recovery_phrase;
  // Checked before the copy, which would overrun the 17-byte buffer if the entropy were longer.
  if (entropy.size() != crypto::kRecoveryEntropySize) fatal("recovery entropy must be 16 bytes");
  crypto::SecretBytes work(kWorkBytes);
  auto w = work.mutable_view();
  std::copy(entropy.begin(), entropy.end(), w.begin());
  w[crypto::kRecoveryEntropySize] = checksum_nibble(entropy);
  std::size_t length = 0;
  std::array<std::uint16_t, kRecoveryPhraseWords> indexes{};
  for (std::size_t i = 0; i < kRecoveryPhraseWords; ++i) {
    std::uint32_t v = 0;
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      const std::size_t bit = i * kBitsPerWord + b;
      // Word index 1 starts at bit 11, which is byte 1 shifted right by 7 - 3 = 4.
      v = (v << 1) | ((w[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    indexes[i] = static_cast<std::uint16_t>(v);
    // Summing the length first lets the phrase be written into one buffer of exact size.
    length += crypto::bip39_english_word(indexes[i]).size() + (i == 0 ? 0 : 1);
  }
  crypto::SecretBytes phrase(length);
  auto out = phrase.mutable_view();
  std::size_t at = 0;
  for (std::size_t i = 0; i < kRecoveryPhraseWords; ++i) {
    if (i != 0) out[at++] = ' ';
    const std::string_view word = crypto::bip39_english_word(indexes[i]);
    std::copy(word.begin(), word.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
    at += word.size();
  }
  // The indexes give away the phrase as surely as its words, and this plain array is not a
  // SecretBytes, so it is cleared by hand.
  crypto::secure_zero(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(indexes.data()), sizeof indexes));
  return phrase;
}

Result<crypto::SecretBytes> decode_recovery_phrase(std::string_view phrase) {
  using namespace detail_recovery_phrase;
  crypto::SecretBytes lowered = crypto::SecretBytes::copy_of(crypto::as_bytes(phrase));
  for (auto& c : lowered.mutable_view()) {
    if (c >= 'A' && c <= 'Z') c = static_cast<std::uint8_t>(c - 'A' + 'a');
  }
  // The split words are views into `lowered`, which must therefore outlive the lookups.
  const std::string_view text(reinterpret_cast<const char*>(lowered.view().data()), lowered.size());
  const std::vector<std::string_view> words = split_unicode_space(text);
  if (words.size() != kRecoveryPhraseWords) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("recovery phrase must be {} words, got {}", kRecoveryPhraseWords, words.size()));
  }
  crypto::SecretBytes work(kWorkBytes);
  auto w = work.mutable_view();
  for (std::size_t i = 0; i < kRecoveryPhraseWords; ++i) {
    const auto index = word_index(words[i]);
    if (!index) {
      return fail(ErrorKind::InvalidArgument,
                  fmt::format("recovery phrase word {} is not in the BIP-39 wordlist", i + 1));
    }
    for (std::size_t b = 0; b < kBitsPerWord; ++b) {
      const std::size_t bit = i * kBitsPerWord + b;
      // Bits are only ever set here, so the buffer has to start zeroed.
      if ((*index >> (kBitsPerWord - 1 - b)) & 1u) w[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    }
  }
  crypto::SecretBytes entropy = crypto::SecretBytes::copy_of(work.view().first(crypto::kRecoveryEntropySize));
  // The last word spans bits 121 to 131: seven of entropy, then these four. Four bits let about
  // one wrong phrase in sixteen through.
  if ((w[crypto::kRecoveryEntropySize] & 0xF0) != checksum_nibble(entropy.view())) {
    return fail(ErrorKind::InvalidArgument, "recovery phrase checksum invalid — check for a mistyped word");
  }
  return entropy;
}

}  // namespace qv::recovery
