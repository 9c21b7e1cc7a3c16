// The key and the direction byte of a control-seal context. Both ends of a
// key exchange derive the same key; the direction byte keeps their two nonce
// streams apart, so each end must pick the opposite byte of the other.
//
// Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::wire {

// The 32-byte values the two ends contributed to the key exchange.
using ExchangeValue = std::span<const std::uint8_t, 32>;

// HKDF-SHA256 Expand (no Extract step: `prk` is already pseudo-random) of
// `prk` with info = the control-seal label followed by `context`, 32 bytes.
// An empty context gives the key of a single sealed line; per-peer contexts
// pass their own bytes. Never fails.
crypto::SecretBytes control_seal_key(crypto::KeyView prk, crypto::ByteView context);

// This end's direction byte: 1 when `mine` is greater than `peer` as unsigned
// big-endian byte strings, 0 when it is smaller. Equal values would give both
// ends the same byte, and so the same nonces under one key: refused with
// CertInvalid "control-seal exchange values are equal".
Result<std::uint8_t> control_seal_direction(ExchangeValue mine, ExchangeValue peer);

}  // namespace qv::wire
