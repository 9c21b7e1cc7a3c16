#include "core/identity/avatar/jpeg_error_internal.h"

namespace qv::identity {
namespace {

// `mgr` is the trap's first member, so the error manager pointer is the trap.
JpegErrorTrap& trap_of(j_common_ptr info) { return *reinterpret_cast<JpegErrorTrap*>(info->err); }

[[noreturn]] void on_error(j_common_ptr info) {
  JpegErrorTrap& trap = trap_of(info);
  (*info->err->format_message)(info, trap.message);
  std::longjmp(trap.jump, 1);
}

// Warnings (corrupt but recoverable data) are counted by libjpeg; nothing is
// printed.
void on_output(j_common_ptr) {}

}  // namespace

jpeg_error_mgr* install_jpeg_error_trap(JpegErrorTrap& trap) {
  jpeg_error_mgr* mgr = jpeg_std_error(&trap.mgr);
  mgr->error_exit = on_error;
  mgr->output_message = on_output;
  trap.message[0] = '\0';
  return mgr;
}

}  // namespace qv::identity
