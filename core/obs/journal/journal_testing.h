// Hooks for tests of the journals: a stepped clock, a small rotation size and a
// reset of the process-wide journal state between test cases.
#pragma once

#include <cstdint>

#include "core/platform/clocks.h"

namespace qv::obs::testing {

// Replaces the journal clock (nullptr restores the system clock). The clock
// must outlive its use.
void set_journal_clock(const Clock* clock);

// Rotates the journal files at `bytes` instead of 10 MiB (0 restores it).
void set_journal_rotate_bytes(std::uint64_t bytes);

// Forgets the journal directory, switches the trace file queue off, restores the
// journal level "warn", the clock and the rotation size, clears the suppression
// slots, the state provider and the ring. Not for use while other threads log.
void reset_journals();

}  // namespace qv::obs::testing
