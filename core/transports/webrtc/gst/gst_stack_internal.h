// What every file of this folder shares: GStreamer's headers (webrtcbin's API
// is marked unstable), its one-time start-up, the error text of the stack, and
// the signal slots that outlive the object that connected them.
#pragma once

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>
#include <string_view>

#include "core/domain/error.h"

namespace qv::transports::webrtc::gst {

inline constexpr std::string_view kGstTarget = "qv::transport::webrtc";

// Runs gst_init once per process; safe from any thread.
void ensure_gst_init();

// Transport "webrtc: {what}".
QvError stack_error(std::string_view what);

// A shared slot of handlers that signal callbacks of the stack read. The
// callbacks get a heap copy of the shared pointer, freed when the stack drops
// the connection, so an object may go while a callback is still running.
template <class Slots>
struct SlotRef {
  std::shared_ptr<Slots> slots;
  static void free(gpointer data, GClosure*) { delete static_cast<SlotRef*>(data); }
};

template <class Slots>
gulong connect_slot(gpointer instance, const char* signal, GCallback cb, const std::shared_ptr<Slots>& slots) {
  return g_signal_connect_data(instance, signal, cb, new SlotRef<Slots>{slots}, &SlotRef<Slots>::free,
                               static_cast<GConnectFlags>(0));
}

template <class Slots>
std::shared_ptr<Slots> slots_of(gpointer data) {
  return static_cast<SlotRef<Slots>*>(data)->slots;
}

}  // namespace qv::transports::webrtc::gst
