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

namespace {

// The object property `name` of `object` (a new reference), or null.
GObject* object_property(gpointer object, const char* name) {
  if (!object || !has_property(object, name)) return nullptr;
  GObject* out = nullptr;
  g_object_get(object, name, &out, nullptr);
  return out;
}

PairEnd pair_end(const GstWebRTCICECandidateStats* c) {
  return PairEnd{c->type ? c->type : "", c->ipaddr ? c->ipaddr : "", c->proto ? c->proto : ""};
}

}  // namespace

gpointer nice_agent_of(GstElement* webrtc) {
  GstWebRTCICE* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return nullptr;
  NiceAgent* agent = nullptr;
  if (has_property(ice, "agent")) g_object_get(ice, "agent", &agent, nullptr);
  gst_object_unref(ice);
  return agent;
}

bool is_failed_component_state(unsigned state) { return state == NICE_COMPONENT_STATE_FAILED; }

std::optional<SelectedPair> agent_selected_pair(GstElement* webrtc) {
  GObject* sctp = object_property(webrtc, "sctp-transport");
  GObject* dtls = object_property(sctp, "transport");
  GObject* ice_transport = object_property(dtls, "transport");
  GObject* stream = object_property(ice_transport, "stream");
  GObject* ice = object_property(webrtc, "ice-agent");
  std::optional<SelectedPair> out;
  GstWebRTCICECandidateStats* local = nullptr;
  GstWebRTCICECandidateStats* remote = nullptr;
  if (ice && stream &&
      gst_webrtc_ice_get_selected_pair(reinterpret_cast<GstWebRTCICE*>(ice), reinterpret_cast<GstWebRTCICEStream*>(stream),
                                       &local, &remote) &&
      local && remote) {
    out = SelectedPair{pair_end(local), pair_end(remote)};
  }
  if (local) gst_webrtc_ice_candidate_stats_free(local);
  if (remote) gst_webrtc_ice_candidate_stats_free(remote);
  for (GObject* o : {ice, stream, ice_transport, dtls, sctp}) {
    if (o) g_object_unref(o);
  }
  return out;
}

}  // namespace qv::transports::webrtc::gst
