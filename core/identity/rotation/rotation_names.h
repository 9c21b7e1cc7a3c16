// Names and bounds of the rotation store that the data folder, crash texts and
// log filters depend on; frozen here so writers, readers and tests agree.
#pragma once

#include <cstddef>
#include <string_view>
#include "core/identity/identity_names.h"

namespace qv::identity {

// The store's file in the data folder.
inline constexpr std::string_view kRotationFileName = "rotations.bin";

// Failure text of a store copy's lock.
inline constexpr std::string_view kRotationStoreLockName = "rotation store lock";
// Failure text of the lock that orders one copy's saves.
inline constexpr std::string_view kRotationSaveLockName = "rotation store save lock";

inline constexpr std::string_view kRotationLogTarget = kAccountLogTarget;

// A save keeps at most this many records (the newest), and no more retired
// keys than records.
inline constexpr std::size_t kRotationStoreMaxRecords = 16;

}  // namespace qv::identity
