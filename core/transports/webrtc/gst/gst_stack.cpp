#include "core/transports/webrtc/gst/gst_stack_internal.h"

#include <mutex>

#include <fmt/format.h>

namespace qv::transports::webrtc::gst {

void ensure_gst_init() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

QvError stack_error(std::string_view what) { return QvError{ErrorKind::Transport, fmt::format("webrtc: {}", what)}; }

}  // namespace qv::transports::webrtc::gst
