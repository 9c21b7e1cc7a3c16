// The number of descriptors the process may hold open at once.
//
// A receiver holds each announced file of a session open from the prepare to
// the session's end (up to 4,096 of them), beside its sockets and stores,
// while the soft limit a desktop session hands its programs is usually 1,024:
// a session of a thousand small files or more was refused at its prepare
// with "Too many open files". The hard limit is what the system allows.
#pragma once

#include <sys/resource.h>

namespace qv::platform {

// Raises the soft limit of open descriptors to the hard limit (when the hard
// limit is unbounded, to the kernel's own bound, fs.nr_open). Returns the
// soft limit in force afterwards; a failed raise leaves the old one. Any
// thread; the limit is the process's.
rlim_t raise_open_file_limit();

}  // namespace qv::platform
