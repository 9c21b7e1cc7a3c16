// Names of the threads the core starts.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// The name as Linux can hold it: unchanged when it fits in 15 bytes, else its
// first 15 bytes.
std::string fit_thread_name(std::string_view name);

// Names the calling thread (cut as above). Best effort: a refusal is ignored.
void set_current_thread_name(std::string_view name);

// The calling thread's name as the system reports it ("" when unavailable).
std::string current_thread_name();

}  // namespace qv
