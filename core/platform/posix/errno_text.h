// The system's text for an errno value ("No such file or directory"): the one
// every error text of the program quotes. Any thread (it never uses strerror's
// shared buffer).
#pragma once

#include <string>

namespace qv::platform {

std::string errno_text(int err);

}  // namespace qv::platform
