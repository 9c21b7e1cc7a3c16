// The BIP-39 English word list: the words a quick share's SAS is shown in,
// the same list on every device. Pure; thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::crypto {

inline constexpr std::size_t kBip39WordCount = 2048;

// The word at `index` (taken modulo 2048).
std::string_view bip39_english_word(std::uint16_t index);

// Six 11-bit word indexes from the first 66 bits of a digest, most
// significant bit first.
std::array<std::uint16_t, 6> sas_word_indexes(std::span<const std::uint8_t, 32> digest);

// Six 11-bit indexes as their six words.
std::vector<std::string> sas_words(const std::array<std::uint16_t, 6>& indexes);

}  // namespace qv::crypto
