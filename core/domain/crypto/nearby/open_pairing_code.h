// What the scan command does with a scanned pairing code: read it and start a
// pairing with the device it names.
#pragma once

#include <string_view>

#include "core/domain/crypto/nearby/pairing_code.h"
#include "core/domain/error.h"

namespace qv::nearby {

// The pairing service's entry point for the initiating side. Its
// implementation creates the initiating pairing session (fresh ephemeral
// keys, the first hello) for the device the code names; its failures are its
// own.
class PairingInitiatorStarter {
 public:
  virtual ~PairingInitiatorStarter() = default;
  // `expected_device_id` is the device id the peer must prove in the pairing:
  // the lower-case hexadecimal SHA-256 of `code.device_key`.
  virtual Status start_pairing_initiator(const PairingCode& code, std::string_view expected_device_id) = 0;
};

// Reads `text` (read_pairing_code) and, when it reads, starts the initiator
// with the parsed code and the expected device id. A code that does not read
// returns the reader's error and starts nothing. Runs on the caller's thread,
// for as long as the starter takes.
Status open_pairing_code(std::string_view text, PairingInitiatorStarter& starter);

}  // namespace qv::nearby
