#include "core/transports/webrtc/gst/gst_channel_internal.h"

#include <utility>

#include "core/obs/log.h"

namespace qv::transports::webrtc::gst {

namespace {

void channel_on_open(GstWebRTCDataChannel*, gpointer data) {
  if (auto f = slots_of<ChannelSlots>(data)->get(&ChannelSlots::open)) f();
}
void channel_on_close(GstWebRTCDataChannel*, gpointer data) {
  if (auto f = slots_of<ChannelSlots>(data)->get(&ChannelSlots::close)) f();
}
void channel_on_error(GstWebRTCDataChannel*, GError* err, gpointer data) {
  log::debug(kGstTarget, "webrtc: data channel error", {{"error", err ? err->message : ""}});
  if (auto f = slots_of<ChannelSlots>(data)->get(&ChannelSlots::close)) f();
}
void channel_on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto f = slots_of<ChannelSlots>(data)->get(&ChannelSlots::message);
  if (!f) return;
  gsize size = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  f(crypto::Bytes(p, p + size));
}
void channel_on_string(GstWebRTCDataChannel*, gchar* str, gpointer data) {
  auto f = slots_of<ChannelSlots>(data)->get(&ChannelSlots::message);
  if (!f) return;
  const std::string_view s = str ? str : "";
  f(crypto::Bytes(s.begin(), s.end()));
}
void channel_on_low(GstWebRTCDataChannel*, gpointer data) {
  if (auto f = slots_of<ChannelSlots>(data)->get(&ChannelSlots::low)) f();
}

}  // namespace

GstChannel::GstChannel(GstWebRTCDataChannel* ch) : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))) {
  connect_slot(ch_, "on-open", G_CALLBACK(channel_on_open), slots_);
  connect_slot(ch_, "on-close", G_CALLBACK(channel_on_close), slots_);
  connect_slot(ch_, "on-error", G_CALLBACK(channel_on_error), slots_);
  connect_slot(ch_, "on-message-data", G_CALLBACK(channel_on_data), slots_);
  connect_slot(ch_, "on-message-string", G_CALLBACK(channel_on_string), slots_);
  connect_slot(ch_, "on-buffered-amount-low", G_CALLBACK(channel_on_low), slots_);
}

GstChannel::~GstChannel() {
  for (auto cb : {reinterpret_cast<gpointer>(channel_on_open), reinterpret_cast<gpointer>(channel_on_close),
                  reinterpret_cast<gpointer>(channel_on_error), reinterpret_cast<gpointer>(channel_on_data),
                  reinterpret_cast<gpointer>(channel_on_string), reinterpret_cast<gpointer>(channel_on_low)}) {
    g_signal_handlers_disconnect_matched(ch_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, cb, nullptr);
  }
  gst_object_unref(ch_);
}

std::string GstChannel::label() const {
  gchar* label = nullptr;
  g_object_get(ch_, "label", &label, nullptr);
  std::string out = label ? label : "";
  g_free(label);
  return out;
}

bool GstChannel::is_open() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(ch_, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

Status GstChannel::send(crypto::ByteView message) {
  GBytes* bytes = g_bytes_new(message.data(), message.size());
  GError* err = nullptr;
  const gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, bytes, &err);
  g_bytes_unref(bytes);
  if (ok) return {};
  std::string text = err ? err->message : "send failed";
  if (err) g_error_free(err);
  return fail(stack_error(text));
}

std::uint64_t GstChannel::buffered_amount() const {
  guint64 v = 0;
  g_object_get(ch_, "buffered-amount", &v, nullptr);
  return v;
}

void GstChannel::set_buffered_amount_low_threshold(std::uint64_t bytes) {
  g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
}

void GstChannel::close() { gst_webrtc_data_channel_close(ch_); }

void GstChannel::on_open(std::function<void()> fn) {
  set(&ChannelSlots::open, fn);
  if (fn && is_open()) fn();
}

}  // namespace qv::transports::webrtc::gst
