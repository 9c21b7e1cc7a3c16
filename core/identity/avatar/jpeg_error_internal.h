// libjpeg's default error handler ends the process. This one records the
// message and jumps back to the setjmp of the function driving libjpeg, which
// then returns an error value. That function keeps every object it touches
// after setjmp in a context struct it receives by reference, so nothing it
// needs lives in a register the jump could clobber, and no C++ destructor is
// skipped by the jump.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

namespace qv::identity {

struct JpegErrorTrap {
  jpeg_error_mgr mgr{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

// Prepares the trap; assign the result to the libjpeg object's `err` before
// jpeg_create_*.
jpeg_error_mgr* install_jpeg_error_trap(JpegErrorTrap& trap);

}  // namespace qv::identity
