#include "core/transports/webrtc/gst/gst_peer.h"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/watch.h"
#include "core/transports/webrtc/ice.h"
#include "core/transports/webrtc/peer_filters.h"

namespace qv::transports::webrtc::gst {

namespace {

constexpr std::string_view kGstTarget = "qv::transport::webrtc";

void ensure_gst_init() {
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

QvError stack_error(std::string_view what) { return QvError{ErrorKind::Transport, fmt::format("webrtc: {}", what)}; }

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

// One GstPromise bridged to a coroutine: the stack's thread publishes, the
// coroutine waits on its own executor.
struct PromiseBox {
  platform::Watch<bool> done{false};
  static void changed(GstPromise*, gpointer data) { (*static_cast<std::shared_ptr<PromiseBox>*>(data))->done.publish(true); }
  static void free(gpointer data) { delete static_cast<std::shared_ptr<PromiseBox>*>(data); }
};

// Emits `signal` with a new promise and waits for its reply; the reply's
// structure is copied out (null for an empty reply).
template <class Emit>
boost::asio::awaitable<Result<GstStructure*>> await_promise(Emit emit) {
  auto box = std::make_shared<PromiseBox>();
  auto sub = box->done.subscribe();
  GstPromise* p = gst_promise_new_with_change_func(&PromiseBox::changed, new std::shared_ptr<PromiseBox>(box),
                                                   &PromiseBox::free);
  emit(p);
  while (!box->done.get()) {
    if (co_await sub.changed() != platform::WatchWake::Changed) {
      gst_promise_interrupt(p);
      gst_promise_unref(p);
      co_return fail(ErrorKind::Cancelled, "webrtc: cancelled");
    }
  }
  const GstPromiseResult result = gst_promise_wait(p);
  if (result != GST_PROMISE_RESULT_REPLIED) {
    gst_promise_unref(p);
    co_return fail(stack_error("the stack did not answer"));
  }
  const GstStructure* reply = gst_promise_get_reply(p);
  GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
  gst_promise_unref(p);
  if (copy && gst_structure_has_field(copy, "error")) {
    GError* err = nullptr;
    gst_structure_get(copy, "error", G_TYPE_ERROR, &err, nullptr);
    std::string text = err ? err->message : "error";
    if (err) g_error_free(err);
    gst_structure_free(copy);
    co_return fail(stack_error(text));
  }
  co_return copy;
}

// ---- data channel ----

struct ChannelSlots {
  std::mutex mu;
  std::function<void(crypto::Bytes)> message;
  std::function<void()> open;
  std::function<void()> close;
  std::function<void()> low;

  template <class F>
  F get(F ChannelSlots::*member) {
    std::lock_guard lock(mu);
    return this->*member;
  }
};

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

class GstChannel final : public DataChannel {
 public:
  // Takes a reference of its own.
  explicit GstChannel(GstWebRTCDataChannel* ch) : ch_(GST_WEBRTC_DATA_CHANNEL(gst_object_ref(ch))) {
    connect_slot(ch_, "on-open", G_CALLBACK(channel_on_open), slots_);
    connect_slot(ch_, "on-close", G_CALLBACK(channel_on_close), slots_);
    connect_slot(ch_, "on-error", G_CALLBACK(channel_on_error), slots_);
    connect_slot(ch_, "on-message-data", G_CALLBACK(channel_on_data), slots_);
    connect_slot(ch_, "on-message-string", G_CALLBACK(channel_on_string), slots_);
    connect_slot(ch_, "on-buffered-amount-low", G_CALLBACK(channel_on_low), slots_);
  }
  ~GstChannel() override {
    g_signal_handlers_disconnect_matched(ch_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                         reinterpret_cast<gpointer>(channel_on_open), nullptr);
    for (auto cb : {reinterpret_cast<gpointer>(channel_on_close), reinterpret_cast<gpointer>(channel_on_error),
                    reinterpret_cast<gpointer>(channel_on_data), reinterpret_cast<gpointer>(channel_on_string),
                    reinterpret_cast<gpointer>(channel_on_low)}) {
      g_signal_handlers_disconnect_matched(ch_, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr, cb, nullptr);
    }
    gst_object_unref(ch_);
  }

  std::string label() const override {
    gchar* label = nullptr;
    g_object_get(ch_, "label", &label, nullptr);
    std::string out = label ? label : "";
    g_free(label);
    return out;
  }
  bool is_open() const override {
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
    g_object_get(ch_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  Status send(crypto::ByteView message) override {
    GBytes* bytes = g_bytes_new(message.data(), message.size());
    GError* err = nullptr;
    const gboolean ok = gst_webrtc_data_channel_send_data_full(ch_, bytes, &err);
    g_bytes_unref(bytes);
    if (ok) return {};
    std::string text = err ? err->message : "send failed";
    if (err) g_error_free(err);
    return fail(stack_error(text));
  }
  std::uint64_t buffered_amount() const override {
    guint64 v = 0;
    g_object_get(ch_, "buffered-amount", &v, nullptr);
    return v;
  }
  void set_buffered_amount_low_threshold(std::uint64_t bytes) override {
    g_object_set(ch_, "buffered-amount-low-threshold", static_cast<guint64>(bytes), nullptr);
  }
  void close() override { gst_webrtc_data_channel_close(ch_); }

  void on_message(std::function<void(crypto::Bytes)> fn) override { set(&ChannelSlots::message, std::move(fn)); }
  void on_open(std::function<void()> fn) override {
    set(&ChannelSlots::open, fn);
    if (fn && is_open()) fn();
  }
  void on_close(std::function<void()> fn) override { set(&ChannelSlots::close, std::move(fn)); }
  void on_buffered_amount_low(std::function<void()> fn) override { set(&ChannelSlots::low, std::move(fn)); }

 private:
  template <class F>
  void set(F ChannelSlots::*member, F fn) {
    std::lock_guard lock(slots_->mu);
    slots_.get()->*member = std::move(fn);
  }

  GstWebRTCDataChannel* ch_;
  std::shared_ptr<ChannelSlots> slots_ = std::make_shared<ChannelSlots>();
};

// ---- peer connection ----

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

IceConnState ice_state_of(GstWebRTCICEConnectionState s) {
  switch (s) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return IceConnState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return IceConnState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return IceConnState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return IceConnState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return IceConnState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return IceConnState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return IceConnState::Closed;
  }
  return IceConnState::Unspecified;
}

PcState pc_state_of(GstWebRTCPeerConnectionState s) {
  switch (s) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PcState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PcState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PcState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PcState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PcState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PcState::Closed;
  }
  return PcState::New;
}

// The value of `field` of the stats entry named `id`, as text.
std::string stats_text(const GstStructure* stats, const char* id, const char* field) {
  const GValue* v = gst_structure_get_value(stats, id);
  if (!v || !GST_VALUE_HOLDS_STRUCTURE(v)) return {};
  const GstStructure* entry = gst_value_get_structure(v);
  if (const gchar* s = gst_structure_get_string(entry, field)) return s;
  const GValue* f = gst_structure_get_value(entry, field);
  if (!f) return {};
  gchar* t = gst_value_serialize(f);
  std::string out = t ? t : "";
  g_free(t);
  return out;
}

// The selected candidate pair from a get-stats reply, if one is there.
std::optional<SelectedPair> selected_pair_of(const GstStructure* stats) {
  std::optional<SelectedPair> out;
  std::pair<const GstStructure*, std::optional<SelectedPair>*> ctx{stats, &out};
  gst_structure_foreach(
      stats,
      [](GQuark, const GValue* v, gpointer data) -> gboolean {
        auto* ctx = static_cast<std::pair<const GstStructure*, std::optional<SelectedPair>*>*>(data);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
        const GstStructure* entry = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr) ||
            type != GST_WEBRTC_STATS_CANDIDATE_PAIR) {
          return TRUE;
        }
        const gchar* local = gst_structure_get_string(entry, "local-candidate-id");
        const gchar* remote = gst_structure_get_string(entry, "remote-candidate-id");
        if (!local || !remote) return TRUE;
        auto end = [&](const char* id) {
          return PairEnd{stats_text(ctx->first, id, "candidate-type"), stats_text(ctx->first, id, "address"),
                         stats_text(ctx->first, id, "protocol")};
        };
        *ctx->second = SelectedPair{end(local), end(remote)};
        return FALSE;
      },
      &ctx);
  return out;
}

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

void pc_on_gathering(GstElement* webrtc, GParamSpec*, gpointer data) {
  auto slots = slots_of<PeerSlots>(data);
  GstWebRTCICEGatheringState s;
  g_object_get(webrtc, "ice-gathering-state", &s, nullptr);
  const IceGatherState state = s == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE    ? IceGatherState::Complete
                               : s == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING ? IceGatherState::Gathering
                                                                                : IceGatherState::New;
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

std::string percent_encoded(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class GstPeer final : public PeerConnection {
 public:
  GstPeer(GstElement* pipeline, GstElement* webrtc) : pipeline_(pipeline), webrtc_(webrtc) {
    connect_slot(webrtc_, "on-ice-candidate", G_CALLBACK(pc_on_candidate), slots_);
    connect_slot(webrtc_, "notify::ice-connection-state", G_CALLBACK(pc_on_ice_state), slots_);
    connect_slot(webrtc_, "notify::ice-gathering-state", G_CALLBACK(pc_on_gathering), slots_);
    connect_slot(webrtc_, "notify::connection-state", G_CALLBACK(pc_on_state), slots_);
    connect_slot(webrtc_, "on-data-channel", G_CALLBACK(pc_on_data_channel), slots_);
  }
  ~GstPeer() override {
    if (!closed_.exchange(true)) gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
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

bool has_property(gpointer object, const char* name) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) != nullptr;
}

// UPnP and ICE-TCP off, and only the allowed addresses; with none allowed,
// nothing is gathered at all (libnice would otherwise take every address).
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

std::string stun_server_uri(std::string_view stun_uri) {
  if (!stun_uri.starts_with("stun:")) return {};
  stun_uri.remove_prefix(5);
  if (stun_uri.starts_with("//")) stun_uri.remove_prefix(2);
  return fmt::format("stun://{}", stun_uri);
}

std::string turn_server_uri(std::string_view turn_uri, std::string_view user, std::string_view pass) {
  std::string_view scheme;
  if (turn_uri.starts_with("turns:")) {
    scheme = "turns";
  } else if (turn_uri.starts_with("turn:")) {
    scheme = "turn";
  } else {
    return {};
  }
  turn_uri.remove_prefix(scheme.size() + 1);
  if (turn_uri.starts_with("//")) turn_uri.remove_prefix(2);
  if (turn_uri.empty()) return {};
  return fmt::format("{}://{}:{}@{}", scheme, percent_encoded(user), percent_encoded(pass), turn_uri);
}

PeerFactory gst_peer_factory() { return &build_gst_peer; }

}  // namespace qv::transports::webrtc::gst
