#include "core/transports/webrtc/gst/gst_peer.h"

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/transports/webrtc/gst/gst_agent_internal.h"
#include "core/transports/webrtc/gst/gst_channel_internal.h"
#include "core/transports/webrtc/gst/gst_promise_internal.h"
#include "core/transports/webrtc/gst/gst_stack_internal.h"
#include "core/transports/webrtc/gst/gst_states_internal.h"
#include "core/transports/webrtc/gst/gst_stats_internal.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/transports/webrtc/ice.h"

namespace qv::transports::webrtc::gst {

namespace {

struct PeerSlots {
  std::mutex mu;
  std::function<void(std::optional<IceCandidate>)> candidate;
  std::function<void(IceConnState)> ice;
  std::function<void(IceGatherState)> gathering;
  std::function<void(PcState)> state;
  std::function<void(SelectedPair)> pair;
  std::function<void(std::shared_ptr<DataChannel>)> channel;
  // The media ids of the local description, by media line.
  std::vector<std::string> mids;

  template <class F>
  F get(F PeerSlots::*member) {
    std::lock_guard lock(mu);
    return this->*member;
  }
};

void stats_replied(GstPromise* p, gpointer data) {
  auto slots = slots_of<PeerSlots>(data);
  if (gst_promise_wait(p) != GST_PROMISE_RESULT_REPLIED) return;
  const GstStructure* reply = gst_promise_get_reply(p);
  if (!reply) return;
  auto pair = selected_pair_of(reply);
  if (!pair) return;
  if (auto f = slots->get(&PeerSlots::pair)) f(*pair);
}
void stats_free(gpointer data) { delete static_cast<SlotRef<PeerSlots>*>(data); }

void pc_on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto slots = slots_of<PeerSlots>(data);
  IceCandidate c;
  c.candidate = candidate ? candidate : "";
  if (c.candidate.starts_with("a=")) c.candidate.erase(0, 2);
  c.sdp_m_line_index = static_cast<std::uint16_t>(mline);
  {
    std::lock_guard lock(slots->mu);
    if (mline < slots->mids.size()) c.sdp_mid = slots->mids[mline];
  }
  if (c.candidate.empty()) return;
  if (auto f = slots->get(&PeerSlots::candidate)) f(std::move(c));
}

void pc_on_ice_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto slots = slots_of<PeerSlots>(data);
  GstWebRTCICEConnectionState s;
  g_object_get(webrtc, "ice-connection-state", &s, nullptr);
  if (auto f = slots->get(&PeerSlots::ice)) f(ice_state_of(s));
  if (s == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || s == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED) {
    GstPromise* p = gst_promise_new_with_change_func(&stats_replied, new SlotRef<PeerSlots>{slots}, &stats_free);
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
    gst_promise_unref(p);
  }
}

// The agent's own verdict on its checks. webrtcbin of this version never
// moves its ICE connection state, so without it a connection whose every
// check failed would only end at the negotiation bound.
void pc_on_agent_state(GObject*, guint, guint, guint state, gpointer data) {
  if (!is_failed_component_state(state)) return;
  if (auto f = slots_of<PeerSlots>(data)->get(&PeerSlots::ice)) f(IceConnState::Failed);
}

void pc_on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto slots = slots_of<PeerSlots>(data);
  GstWebRTCICEGatheringState s;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  const IceGatherState state = gather_state_of(s);
  if (auto f = slots->get(&PeerSlots::gathering)) f(state);
  if (state == IceGatherState::Complete) {
    if (auto f = slots->get(&PeerSlots::candidate)) f(std::nullopt);
  }
}

void pc_on_state(GstElement* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState s;
  g_object_get(webrtc, "connection-state", &s, nullptr);
  if (auto f = slots_of<PeerSlots>(data)->get(&PeerSlots::state)) f(pc_state_of(s));
}

void pc_on_data_channel(GstElement*, GstWebRTCDataChannel* ch, gpointer data) {
  if (auto f = slots_of<PeerSlots>(data)->get(&PeerSlots::channel)) f(std::make_shared<GstChannel>(ch));
}

// The "a=mid" of each media line of an SDP, in order.
std::vector<std::string> mids_of(const std::string& sdp) {
  std::vector<std::string> mids;
  std::string_view rest = sdp;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("m=")) mids.emplace_back();
    if (line.starts_with("a=mid:") && !mids.empty()) mids.back() = std::string(line.substr(6));
  }
  return mids;
}

class GstPeer final : public PeerConnection {
 public:
  GstPeer(GstElement* pipeline, GstElement* webrtc) : pipeline_(pipeline), webrtc_(webrtc) {
    connect_slot(webrtc_, "on-ice-candidate", G_CALLBACK(pc_on_candidate), slots_);
    connect_slot(webrtc_, "notify::ice-connection-state", G_CALLBACK(pc_on_ice_state), slots_);
    connect_slot(webrtc_, "notify::ice-gathering-state", G_CALLBACK(pc_on_gathering), slots_);
    connect_slot(webrtc_, "notify::connection-state", G_CALLBACK(pc_on_state), slots_);
    connect_slot(webrtc_, "on-data-channel", G_CALLBACK(pc_on_data_channel), slots_);
    if (gpointer agent = nice_agent_of(webrtc_)) {
      connect_slot(agent, "component-state-changed", G_CALLBACK(pc_on_agent_state), slots_);
      g_object_unref(agent);
    }
  }
  // A connection its last owner drops unclosed ends on a thread of its own:
  // the stack's close can hang (an SCTP send waiting for room the peer will
  // never make), and the owner may be the thread that ends the program.
  ~GstPeer() override {
    if (closed_.exchange(true)) {
      gst_object_unref(pipeline_);
      return;
    }
    GstElement* pipeline = pipeline_;
    auto end = [pipeline] {
      gst_element_set_state(pipeline, GST_STATE_NULL);
      gst_object_unref(pipeline);
    };
    auto started = PlainThread::try_start("qv-webrtc-drop", end);
    if (started) {
      started->detach();
    } else {
      end();
    }
  }

  void on_local_candidate(std::function<void(std::optional<IceCandidate>)> fn) override {
    set(&PeerSlots::candidate, std::move(fn));
  }
  void on_ice_connection_state(std::function<void(IceConnState)> fn) override { set(&PeerSlots::ice, std::move(fn)); }
  void on_ice_gathering_state(std::function<void(IceGatherState)> fn) override {
    set(&PeerSlots::gathering, std::move(fn));
  }
  void on_connection_state(std::function<void(PcState)> fn) override { set(&PeerSlots::state, std::move(fn)); }
  void on_selected_pair(std::function<void(SelectedPair)> fn) override { set(&PeerSlots::pair, std::move(fn)); }
  std::optional<SelectedPair> selected_pair() const override { return agent_selected_pair(webrtc_); }
  void on_data_channel(std::function<void(std::shared_ptr<DataChannel>)> fn) override {
    set(&PeerSlots::channel, std::move(fn));
  }

  Result<std::shared_ptr<DataChannel>> create_data_channel(std::string_view label) override {
    GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated",
                                           G_TYPE_BOOLEAN, FALSE, nullptr);
    GstWebRTCDataChannel* ch = nullptr;
    const std::string l(label);
    g_signal_emit_by_name(webrtc_, "create-data-channel", l.c_str(), opts, &ch);
    gst_structure_free(opts);
    if (!ch) return fail(stack_error("the data channel could not be created"));
    auto out = std::make_shared<GstChannel>(ch);
    gst_object_unref(ch);
    return out;
  }

  boost::asio::awaitable<Result<std::string>> create_offer() override { return create("create-offer", "offer"); }
  boost::asio::awaitable<Result<std::string>> create_answer() override { return create("create-answer", "answer"); }

  boost::asio::awaitable<Status> set_local_description(bool offer, std::string sdp) override {
    {
      std::lock_guard lock(slots_->mu);
      slots_->mids = mids_of(sdp);
    }
    return describe("set-local-description", offer, std::move(sdp));
  }
  boost::asio::awaitable<Status> set_remote_description(bool offer, std::string sdp) override {
    return describe("set-remote-description", offer, std::move(sdp));
  }

  Status add_ice_candidate(const IceCandidate& c) override {
    if (c.candidate.empty()) return {};
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(c.sdp_m_line_index.value_or(0)),
                          c.candidate.c_str());
    return {};
  }

  void close_blocking() override {
    if (closed_.exchange(true)) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

 private:
  template <class F>
  void set(F PeerSlots::*member, F fn) {
    std::lock_guard lock(slots_->mu);
    slots_.get()->*member = std::move(fn);
  }

  boost::asio::awaitable<Result<std::string>> create(const char* signal, const char* field) {
    GstElement* webrtc = webrtc_;
    auto reply = co_await await_promise([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, nullptr, p); });
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    GstWebRTCSessionDescription* desc = nullptr;
    if (*reply) gst_structure_get(*reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (*reply) gst_structure_free(*reply);
    if (!desc) co_return fail(stack_error(fmt::format("no {} came", field)));
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string out = text ? text : "";
    g_free(text);
    gst_webrtc_session_description_free(desc);
    co_return out;
  }

  boost::asio::awaitable<Status> describe(const char* signal, bool offer, std::string sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) {
      if (msg) gst_sdp_message_free(msg);
      co_return fail(stack_error("the description is not valid SDP"));
    }
    GstWebRTCSessionDescription* desc =
        gst_webrtc_session_description_new(offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, msg);
    GstElement* webrtc = webrtc_;
    auto reply = co_await await_promise([&](GstPromise* p) { g_signal_emit_by_name(webrtc, signal, desc, p); });
    gst_webrtc_session_description_free(desc);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (*reply) gst_structure_free(*reply);
    co_return Status{};
  }

  GstElement* pipeline_;
  GstElement* webrtc_;
  std::atomic<bool> closed_{false};
  std::shared_ptr<PeerSlots> slots_ = std::make_shared<PeerSlots>();
};

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> build_gst_peer(std::vector<IceServer> servers,
                                                                              bool relay_only) {
  ensure_gst_init();
  GstElement* pipeline = gst_pipeline_new(nullptr);
  GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!pipeline || !webrtc) {
    if (pipeline) gst_object_unref(pipeline);
    if (webrtc) gst_object_unref(webrtc);
    co_return fail(stack_error("webrtcbin is not available"));
  }
  gst_bin_add(GST_BIN(pipeline), webrtc);
  g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  bool stun_set = false;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      if (url.starts_with("stun:") && !stun_set) {
        const auto uri = stun_server_uri(url);
        g_object_set(webrtc, "stun-server", uri.c_str(), nullptr);
        stun_set = true;
      } else if (url.starts_with("turn:") || url.starts_with("turns:")) {
        const auto uri = turn_server_uri(url, s.username, s.credential);
        gboolean added = FALSE;
        if (!uri.empty()) g_signal_emit_by_name(webrtc, "add-turn-server", uri.c_str(), &added);
      }
    }
  }
  if (relay_only) g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
  configure_agent(webrtc, !stun_servers_from_env().empty());
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    co_return fail(stack_error("the pipeline did not start"));
  }
  co_return std::make_shared<GstPeer>(pipeline, webrtc);
}

}  // namespace

PeerFactory gst_peer_factory() { return &build_gst_peer; }

bool gst_webrtc_available() {
  static const bool available = [] {
    ensure_gst_init();
    GstElementFactory* factory = gst_element_factory_find("webrtcbin");
    if (!factory) return false;
    gst_object_unref(factory);
    return true;
  }();
  return available;
}

}  // namespace qv::transports::webrtc::gst
