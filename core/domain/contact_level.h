// The relation a synced contact records with another account.
#pragma once

#include <cstdint>

namespace qv {

enum class ContactLevel : std::uint8_t {
  Friend,   // "friend"
  Blocked,  // "blocked"
  Removed,  // "removed": a removal marker kept for sync
};

}  // namespace qv
