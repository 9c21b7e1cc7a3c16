#include "core/transports/webrtc/gst/gst_agent_internal.h"

#include <agent.h>

#include "core/obs/log.h"
#include "core/transports/webrtc/peer_filters.h"

namespace qv::transports::webrtc::gst {

namespace {

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

}  // namespace

void configure_agent(GstElement* webrtc, bool stun_configured) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  if (has_property(ice, "ice-tcp")) g_object_set(ice, "ice-tcp", FALSE, nullptr);
  const auto allowed = gathering_addresses(host_addresses(), stun_configured);
  if (allowed.empty() && has_property(ice, "ice-udp")) g_object_set(ice, "ice-udp", FALSE, nullptr);
  NiceAgent* agent = nullptr;
  if (has_property(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
  if (agent) {
    if (has_property(agent, "upnp")) g_object_set(agent, "upnp", FALSE, nullptr);
    if (has_property(agent, "ice-tcp")) g_object_set(agent, "ice-tcp", FALSE, nullptr);
    for (const auto& a : allowed) {
      NiceAddress addr;
      nice_address_init(&addr);
      if (nice_address_set_from_string(&addr, a.address.to_string().c_str())) nice_agent_add_local_address(agent, &addr);
    }
    g_object_unref(agent);
  } else {
    log::warn(kGstTarget, "webrtc: the ICE agent cannot be reached; gathering is not filtered");
  }
  gst_object_unref(ice);
}

}  // namespace qv::transports::webrtc::gst
