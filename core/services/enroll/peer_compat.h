// The per-device compatibility record: the compatibility level each peer of
// the account announced (0 when it announced none). The enrollment and
// session handshakes write it; the roster views read it to say whether a
// device needs an update. Thread-safe ("peer compat lock", held for one
// lookup or one write).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/named_mutex.h"

namespace qv::enroll {

class PeerCompatRecord {
 public:
  // Records what `device_id` announced (none: level 0).
  void note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level);
  // The recorded level of `device_id`, or none when it has no entry.
  std::optional<std::uint32_t> peer_build_number(std::string_view device_id) const;

 private:
  NamedMutex<std::map<std::string, std::uint32_t, std::less<>>> levels_{"peer compat lock"};
};

}  // namespace qv::enroll
