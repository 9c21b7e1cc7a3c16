// The short authentication string both screens show, the commitment that
// keeps the sender from choosing its key after seeing the receiver's, and the
// count of SAS mismatches per pairing id that ends a pairing in a lock-out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/pairing/pairing_types.h"

namespace qv::pairing {

// SHA-256(commit label · ephemeral public key · pairing id).
Key32 nearby_sas_commit(const Key32& eph_pub, const Id16& pairing_id);

// Six texts of one decimal digit each: the first 8 bytes of SHA-256(digits
// label · transcript) as a big-endian number, modulo 1,000,000.
std::vector<std::string> nearby_sas_digits(const Key32& transcript_hash);
// The six digits of a number below 1,000,000, leading zeros kept.
std::vector<std::string> sas_digits_of(std::uint64_t value);

// Six 11-bit word indexes from the first 66 bits of SHA-256(words label ·
// transcript), most significant bit first.
std::array<std::uint16_t, 6> nearby_sas_word_indexes(const Key32& transcript_hash);

inline constexpr std::size_t kMaxSasStrikeIds = 4096;
inline constexpr std::uint32_t kSasLockoutStrikes = 3;

// SAS mismatch counts by pairing id text. Thread-safe (one short lock).
class SasStrikes {
 public:
  // Counts one mismatch; a new id in a full table first drops an arbitrary one.
  std::uint32_t record(const std::string& pairing_id);
  std::uint32_t count(const std::string& pairing_id) const;
  void clear(const std::string& pairing_id);
  std::size_t size() const;

  // The one table of the process.
  static SasStrikes& process();

 private:
  NamedMutex<std::unordered_map<std::string, std::uint32_t>> counts_{"sas strikes lock"};
};

}  // namespace qv::pairing
