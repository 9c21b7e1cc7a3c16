// The short authentication string both screens show, the commitment that
// keeps the sender from choosing its key after seeing the receiver's, and the
// count of SAS mismatches per peer device that ends its pairings in a lock-out.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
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
// How long a peer device's strikes count from its first one.
inline constexpr std::chrono::milliseconds kSasStrikeWindow{10 * 60 * 1000};

// SAS mismatch counts by peer device id. Every pairing draws a fresh pairing
// id, so only the device keeps a count across the tries of one who guesses;
// a device's count holds from its first strike for the window, whatever its
// pairings end in, and then starts again. Thread-safe (one short lock).
class SasStrikes {
 public:
  explicit SasStrikes(const Clock& clock = system_clock(), std::chrono::milliseconds window = kSasStrikeWindow)
      : clock_(&clock), window_ms_(static_cast<std::uint64_t>(window.count())) {}
  // Counts one mismatch; a new device in a full table first drops the
  // entry whose window opened longest ago.
  std::uint32_t record(const std::string& peer_device_id);
  // The device's strikes within its window.
  std::uint32_t count(const std::string& peer_device_id) const;
  void clear(const std::string& peer_device_id);
  std::size_t size() const;

  // The one table of the process.
  static SasStrikes& process();

 private:
  struct Entry {
    std::uint32_t count = 0;
    std::uint64_t opened_ms = 0;
  };
  bool expired(const Entry& e, std::uint64_t now) const { return now - e.opened_ms >= window_ms_; }

  const Clock* clock_;
  std::uint64_t window_ms_;
  NamedMutex<std::unordered_map<std::string, Entry>> counts_{"sas strikes lock"};
};

}  // namespace qv::pairing
