#include "testing/qv-peer/peer_road.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/state/identity_open.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/session/session_transports.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/session/core_session.h"
#include "core/session/transfer_history.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/session_hooks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "core/transports/transport_provider.h"
#include "testing/qv-peer/peer_awdl.h"
#include "testing/qv-peer/peer_discovery.h"
#include "testing/qv-peer/peer_flip_channel.h"

#include "core/session/server_signal/signal_session.h"

#include <cstdlib>

namespace qv::peer {

namespace detail_peer_road {

// A bound in milliseconds the tests set through the environment; none when
// `name` is unset or not a positive number.
std::optional<std::chrono::milliseconds> env_bound_ms(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const long ms = std::strtol(text, nullptr, 10);
  if (ms <= 0) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace detail_peer_road

Result<std::shared_ptr<session::CoreSession>> open_peer_core(const std::filesystem::path& data_dir,
                                                             std::optional<std::uint32_t> silence_ms,
                                                             std::optional<std::pair<std::uint32_t, ChannelDamage>> damage,
                                                             session::CoreSessionOptions options) {
  static std::once_flag joined;
  std::call_once(joined, [] { nearby::join_nearby_session_hooks(session::session_hooks()); });
  if (silence_ms) {
    const std::chrono::milliseconds bound(*silence_ms);
    lan::LanTimeouts lan;
    lan.stall = bound;
    // A WebRTC path that stops carrying is given up as soon: a request's
    // silence, a chunk write, and a stream waiting for buffer room.
    transports::WebrtcTimings webrtc;
    webrtc.silence = bound;
    webrtc.buffer_stall = bound;
    options.transport_provider = session::session_transport_provider(lan, nullptr, webrtc);
    options.session_timeouts.committed_offset_wait = bound;
  }
  if (damage) options.transport_provider = channel_damaging_transports(damage->first, damage->second);
  // Between hosts that share no network a LAN candidate is never answered, and
  // each send there would wait out both of its probes' product bounds before
  // the data channel is tried.
  if (auto bound = detail_peer_road::env_bound_ms("QV_PEER_PROBE_CANDIDATE_MS")) options.session_timeouts.probe_candidate = *bound;
  auto core = session::open_core_session(data_dir, std::move(options));
  // The road tests start many hosts at once under the sanitizers, where a
  // registration with the signalling server may outlast the product's bound:
  // both the registration's own and a send's wait for the connection it opens
  // on demand (on two cores a send skipped the server after 10 s).
  if (auto bound = detail_peer_road::env_bound_ms("QV_PEER_SIGNAL_REGISTRATION_MS"); core && bound) {
    (*core)->signal_state().client_options.with([&](wires::SignalClientOptions& o) {
      o.timings.registration_limit = *bound;
      o.timings.on_demand_connect_wait = *bound;
    });
  }
  return core;
}

Result<std::unique_ptr<PeerReceiver>> PeerReceiver::start(const ReceiveArgs& args, std::shared_ptr<LineWriter> lines,
                                                          bool visible) {
  std::unique_ptr<PeerReceiver> r(new PeerReceiver());
  std::optional<std::pair<std::uint32_t, ChannelDamage>> damage;
  if (args.flip_channel_message) damage.emplace(*args.flip_channel_message, ChannelDamage::FlipBit);
  if (args.close_channel_message) damage.emplace(*args.close_channel_message, ChannelDamage::Close);
  auto core = open_peer_core(args.data_dir, std::nullopt, damage);
  if (!core) return std::unexpected(std::move(core.error()));
  r->core_ = std::move(*core);
  if (args.download_dir) {
    if (auto s = session::session_set_download_dir(*r->core_, *args.download_dir); !s) {
      return std::unexpected(std::move(s.error()));
    }
  }
  auto id = identity::self_device_id(r->core_->identity_context());
  if (!id) return std::unexpected(std::move(id.error()));
  r->device_id_ = id->text();

  sessions::ReceiverOptions options;
  options.bind_ip = args.bind_ip;
  if (args.data_port) options.data_port = *args.data_port;
  if (args.control_port) options.control_port = *args.control_port;
  auto receiver = sessions::start_receiver(*r->core_, std::make_shared<JsonReceiveListener>(std::move(lines)), options);
  if (!receiver) return std::unexpected(std::move(receiver.error()));
  r->receiver_ = std::move(*receiver);
  if (auto a = r->receiver_->data_addr()) r->data_port_ = a->port;
  if (auto a = r->receiver_->control_addr()) r->control_port_ = a->port;
  if (args.awdl) {
    // Lanes reach the listeners from 127.0.0.1, whatever address they are bound to.
    auto bridge = std::make_shared<awdl_mux::CoreAwdlBridge>(awdl_mux::AwdlLocalListeners{
        {"127.0.0.1", r->control_port_}, {"127.0.0.1", args.awdl_data_port.value_or(r->data_port_)}});
    r->awdl_ = std::make_unique<PeerAwdl>(*args.awdl);
    r->lanes_ = std::make_unique<AwdlLaneServer>(r->core_->runtime(), std::move(bridge));
  }

  if (args.server) {
    // Connected now: the lanes this account's devices open through the relay
    // are served from the start.
    if (args.ca) platform::set_http_extra_ca_file(*args.ca);
    if (auto s = session::core_set_signal_server(*r->core_, *args.server); !s) return std::unexpected(std::move(s.error()));
  }

  if (visible) {
    auto routing = nearby::session_nearby_routing(*r->core_);
    if (!routing) return std::unexpected(std::move(routing.error()));
    if (auto s = (*routing)->nearby_visibility_advert(true, 0); !s) return std::unexpected(std::move(s.error()));
  }
  return r;
}

PeerReceiver::~PeerReceiver() {
  lanes_.reset();
  awdl_.reset();
  sessions::stop_receiver(receiver_);
  core_.reset();
}

std::string PeerReceiver::ready_line() const {
  nlohmann::ordered_json j{{"ready", true}, {"device_id", device_id_}, {"data_port", data_port_},
                           {"control_port", control_port_}};
  return j.dump();
}

namespace detail_peer_road {

// A file's id as this sender gives it: the same for the same file (path and
// contents) sent again from this device, so a send cut off and started anew
// resumes from what the receiver kept. The shell's front end owns file ids
// the same way (it passes them in with each description).
transfer::FileId stable_file_id(const std::string& own_device_id, const std::filesystem::path& path,
                                const crypto::Sha256Digest& contents) {
  crypto::Sha256 h;
  h.update(crypto::as_bytes("qv-peer file id v1"));
  h.update(crypto::as_bytes(own_device_id));
  std::error_code ec;
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  h.update(crypto::as_bytes(absolute));
  h.update(contents);
  const auto digest = h.finish();
  transfer::FileId id{};
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

}  // namespace detail_peer_road

Result<std::vector<sessions::SendFile>> describe_files(session::CoreSession& core,
                                                       const std::vector<std::filesystem::path>& paths) {
  auto manifest = sessions::describe_send_files(paths);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  auto own = identity::self_device_id(core.identity_context());
  if (!own) return std::unexpected(std::move(own.error()));
  for (auto& f : *manifest) f.meta.file_id = detail_peer_road::stable_file_id(own->text(), f.path, f.meta.sha256);
  return manifest;
}

Result<SendStats> send_with_core(session::CoreSession& core, const SendArgs& args,
                                 std::shared_ptr<JsonSendListener> listener) {
  // Described first: a file that cannot be sent is refused before anything goes out.
  auto manifest = describe_files(core, args.files);
  if (!manifest) return std::unexpected(std::move(manifest.error()));

  if (args.server) {
    // Stored only: the ladder's server rung opens the connection on demand.
    if (args.ca) platform::set_http_extra_ca_file(*args.ca);
    core.signal_url_slot().with([&](std::optional<std::string>& u) { u = *args.server; });
  }
  if (args.to_device_id && args.server) {
    return send_over_ladder(core, *args.to_device_id, args.peer_data_port, std::move(*manifest), std::move(listener));
  }
  if (args.to_device_id) {
    // Discovery puts the sibling's address where the ladder's LAN rung
    // looks; the send then needs no address of its own.
    auto addr = find_lan_control_addr(core, *args.to_device_id, std::chrono::milliseconds(args.find_timeout_ms));
    if (!addr) return std::unexpected(std::move(addr.error()));
    return send_over_ladder(core, *args.to_device_id, args.peer_data_port, std::move(*manifest), std::move(listener));
  }
  sessions::LanSendTarget target;
  if (args.addr) target.control_addr = *args.addr;
  if (args.peer_data_port) target.data_port = *args.peer_data_port;
  if (!args.awdl) return send_described(core, target, std::move(*manifest), std::move(listener));

  PeerAwdl awdl(*args.awdl);
  if (auto link = awdl.wait_for_link(kAwdlLinkWait); !link) return std::unexpected(std::move(link.error()));
  auto bridge = platform::awdl_registry().bridge();
  if (!bridge) return fail(ErrorKind::Internal, "awdl: the core session registered no bridge");
  auto dialable = core.runtime()->block_on(bridge->open_awdl_bridge());
  if (!dialable) return std::unexpected(std::move(dialable.error()));
  struct CloseSession {
    platform::AwdlBridge& bridge;
    ~CloseSession() { bridge.close_awdl_session(); }
  } close_after{*bridge};
  auto control = ports::socket_endpoint_of(dialable->control);
  if (!control) return fail(ErrorKind::Internal, "awdl: bad bridge address " + dialable->control.to_string());
  target.control_addr = *control;
  target.data_port = dialable->data.port;
  return send_described(core, target, std::move(*manifest), std::move(listener), /*path_settled=*/true);
}

Result<SendStats> send_over_ladder(session::CoreSession& core, const std::string& peer,
                                   std::optional<std::uint16_t> peer_data_port, std::vector<sessions::SendFile> manifest,
                                   std::shared_ptr<JsonSendListener> listener) {
  auto self = core.shared_from_this();
  nearby::CoreNearbyHostOptions options;
  if (peer_data_port) options.peer_data_port = *peer_data_port;
  auto host = std::make_shared<nearby::CoreNearbyHost>(self, options);
  nearby::install_core_nearby_host(core, host);
  SendStats stats;
  nearby::OwnDeviceSend send;
  send.peer = peer;
  send.files = manifest;
  send.listener = listener;
  const auto opening = std::chrono::steady_clock::now();
  auto handle = nearby::run_nearby_send_ladder(host, std::move(send));
  stats.open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
  if (!handle) return std::unexpected(std::move(handle.error()));
  return transfer_opened(core, *handle, std::move(manifest), std::move(listener), stats);
}

Result<SendStats> send_described(session::CoreSession& core, const sessions::LanSendTarget& target,
                                 std::vector<sessions::SendFile> manifest, std::shared_ptr<JsonSendListener> listener,
                                 bool path_settled) {
  SendStats stats;
  const auto opening = std::chrono::steady_clock::now();
  sessions::SendRoadOptions road;
  road.path_settled = path_settled;
  auto handle = sessions::open_lan_send_session(core, target, listener, road);
  stats.open_secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - opening).count();
  if (!handle) return std::unexpected(std::move(handle.error()));
  return transfer_opened(core, *handle, std::move(manifest), std::move(listener), stats);
}

Result<SendStats> transfer_opened(session::CoreSession& core, const sessions::SendSessionHandle& handle,
                                  std::vector<sessions::SendFile> manifest, std::shared_ptr<JsonSendListener> listener,
                                  SendStats stats) {
  std::set<std::string> ids;
  for (const auto& f : manifest) {
    stats.bytes += f.meta.size;
    ids.insert(crypto::hex_lower(f.meta.file_id));
  }
  sessions::CoreTransferRequest request;
  request.manifest = std::move(manifest);
  // The handshake admitted only a device of this device's own account.
  if (auto account = core.identity().current_account_id()) request.peer_account_id = account->text();
  const auto started = std::chrono::steady_clock::now();
  auto sent = sessions::start_core_transfer(core, handle, std::move(request));
  stats.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The listener may have seen earlier sessions' files too.
  const auto confirmed = listener->completed_files();
  if (!std::includes(confirmed.begin(), confirmed.end(), ids.begin(), ids.end())) {
    return fail(ErrorKind::TransferVerificationFailed, "the receiver did not confirm every file");
  }
  if (auto row = session::find_history_record(core, handle.session_id_text())) stats.lane = row->path_class;
  ports::SessionId session{};
  if (core.transport_provider() && crypto::hex_decode_into(handle.session_id_text(), session)) {
    stats.pair = core.transport_provider()->selected_pair_text(session);
  }
  return stats;
}

int print_send(const Result<SendStats>& sent, LineWriter& lines) {
  if (!sent) {
    lines.write(failed_line(sent.error()));
    return 1;
  }
  lines.write(done_line(sent->bytes, sent->secs, sent->lane, sent->pair));
  return 0;
}

int run_send(const SendArgs& args, std::shared_ptr<LineWriter> lines) {
  auto core = open_peer_core(args.data_dir, args.silence_ms);
  if (!core) return print_send(std::unexpected(std::move(core.error())), *lines);
  return print_send(send_with_core(**core, args, std::make_shared<JsonSendListener>(lines)), *lines);
}

}  // namespace qv::peer
