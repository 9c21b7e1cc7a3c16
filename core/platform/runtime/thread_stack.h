// The stack size of the plain threads the core and the shell start.
#pragma once

#include <cstddef>

namespace qv {

// The stack size that a value of QV_MIN_STACK gives: a decimal number of bytes
// with at most one leading "+". nullptr (unset), anything else, or a number
// that does not fit in size_t gives 2 MiB (2,097,152).
std::size_t min_stack_from(const char* value);

// The stack size for plain threads. QV_MIN_STACK is read at the first call and
// the answer kept for the rest of the process. Thread-safe.
std::size_t min_stack_bytes();

}  // namespace qv
