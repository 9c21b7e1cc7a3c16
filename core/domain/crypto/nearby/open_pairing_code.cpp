/*
 * Reads a pairing code and, if that succeeds, hands it to the starter with a device id hashed from
 * the code's own device key.
 */
#include "core/domain/crypto/nearby/open_pairing_code.h"

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"

namespace qv::nearby {

Status open_pairing_code(std::string_view text, PairingInitiatorStarter& starter) {
  auto code = read_pairing_code(text);
  if (!code) return fail(std::move(code.error()));
  // Local to this call: a starter that needs the id later must copy it.
  const std::string expected_device_id = crypto::hex_lower(crypto::sha256_digest(code->device_key));
  return starter.start_pairing_initiator(*code, expected_device_id);
}

}  // namespace qv::nearby
