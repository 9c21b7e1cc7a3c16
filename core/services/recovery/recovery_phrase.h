// The twelve-word recovery phrase: 16 bytes of recovery entropy written as
// BIP-39 English words with the 4-bit checksum, nothing stretched or derived.
// The phrase and its entropy are secrets: both travel in SecretBytes, and no
// error text names a word. Pure; thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::recovery {

inline constexpr std::size_t kRecoveryPhraseWords = 12;

// The phrase of 16 bytes of entropy: lower-case words joined by single
// spaces (the text's bytes). Any other entropy size is a programming error.
crypto::SecretBytes encode_recovery_phrase(crypto::ByteView entropy);

// The 16 bytes of entropy a typed phrase holds. ASCII capitals count as
// lower case and any run of Unicode white space separates two words.
// InvalidArgument, first fault met:
//   "recovery phrase must be 12 words, got {n}",
//   "recovery phrase word {position} is not in the BIP-39 wordlist",
//   "recovery phrase checksum invalid — check for a mistyped word".
Result<crypto::SecretBytes> decode_recovery_phrase(std::string_view phrase);

}  // namespace qv::recovery
