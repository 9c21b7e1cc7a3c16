// The unknown-peer strikes: a paired peer that answers "unknown-peer" on a
// conn that did not prove the pairing key proves nothing, so one answer never
// downgrades; the same peer answering from three different conns is taken as
// having lost the pairing (it was reset), and the pairing is downgraded. A
// matching pair-ack from the peer clears its strikes. The pair-state engine
// holds the one table; the unknown-peer rule and the debug snapshot read it.
//
// Thread-safe ("strike tracker lock", held only for the table's update).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/domain/named_mutex.h"

namespace qv::pair_state {

inline constexpr std::size_t kStrikeThreshold = 3;
inline constexpr std::size_t kMaxStrikeRecords = 256;

class UnknownPeerStrikes {
 public:
  // Records the conn the peer answered from. True once its third distinct
  // conn is recorded (its record is then gone).
  bool strike(std::string_view device_id, std::string_view conn_id);
  // The pair-state protocol heard from the peer again.
  void clear(std::string_view device_id);
  // The distinct conns held for the peer.
  std::uint32_t count(std::string_view device_id) const;
  std::size_t tracked() const;
  // Every peer with its count, in peer order.
  std::vector<std::pair<std::string, std::uint32_t>> table() const;

 private:
  NamedMutex<std::unordered_map<std::string, std::set<std::string>>> records_{"strike tracker lock"};
};

}  // namespace qv::pair_state
