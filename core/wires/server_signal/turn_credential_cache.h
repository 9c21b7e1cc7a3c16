// The shared TURN credential of the server's older, shared-credential form,
// kept for the process so repeated fallbacks ask the server once per
// lifetime of the credential. Emptied when the signalling client disconnects.
//
// Guarded by the "turn creds cache" lock, held only to read or replace the
// entry. Thread-safe; never blocks on I/O.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain/named_mutex.h"
#include "core/wires/server_signal/turn_credential.h"

namespace qv::wires {

class TurnCredentialCache {
 public:
  // A copy of the credential while `now_secs` is before its fetch time plus
  // its ttl_secs (a ttl above the largest signed 64-bit number counts as 0,
  // so a ttl of 0 is never served).
  std::optional<TurnCredential> fresh(std::uint64_t now_secs) const;
  // Replaces the entry.
  void store(TurnCredential credential, std::uint64_t fetched_secs);
  void clear();

 private:
  struct Entry {
    TurnCredential credential;
    std::uint64_t fetched_secs = 0;
  };
  NamedMutex<std::optional<Entry>> entry_{"turn creds cache"};
};

// The process's one cache.
TurnCredentialCache& process_turn_credential_cache();

}  // namespace qv::wires
