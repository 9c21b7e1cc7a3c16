// Who may ask the file provider's socket for clipboard files: a process of
// this user whose executable is one of the two programs of this system (the
// FUSE program this one starts, or this program). A uid alone would let any
// process of the user read the clip while the paste window is open.
#pragma once

#include <string>
#include <vector>

#include "desktop/clipboard/fpipc/fp_clip_source.h"

namespace qv::desktop::fpipc {

// The canonical paths of the executables that are served: this program and
// the file provider program beside it when installed, else the build tree's.
std::vector<std::string> fp_trusted_executables();

// Checks the peer of the connected Unix socket `fd` before any of its bytes is
// read. The executable is read through a pidfd of the peer, so a pid reused
// by another process cannot pass. The refusal is "caller pid {}: {}", or the
// identity error when even the credentials cannot be read.
FpResult<void> check_fp_caller(int fd, const std::vector<std::string>& trusted);

}  // namespace qv::desktop::fpipc
