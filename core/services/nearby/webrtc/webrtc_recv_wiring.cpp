#include "core/services/nearby/webrtc/webrtc_recv_wiring.h"

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/ports/transports/primed_control_transport.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/nearby/webrtc/webrtc_offer_answer.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "core/services/sessions/receiver/receive_data_plane.h"
#include "core/services/sessions/receiver/receive_history.h"
#include "core/services/sessions/receiver/receive_session_record.h"
#include "core/services/sessions/receiver/receiver_registries.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/transfer/download_dir_probe.h"

namespace qv::nearby {

namespace {

// A folder of this session's partial files, this user's alone, removed when
// the receive ends.
std::filesystem::path webrtc_staging_dir(const transfer::SessionIdBytes& sid) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec) / ("qv-webrtc-" + crypto::hex_lower(sid));
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir;
}

// The session's engine. Over the receiver's LAN data plane when it has
// one: the channel's blocks and the LAN's then land in the same partial
// files under the same tokens, so a sender that moves the session up to a
// LAN both devices came to share, or back to the channel when that LAN goes,
// goes on from the last block committed on either. The plane learns the
// session's key and its sender here (a nearby session's driver told it
// nothing before the offer). Without such a plane the engine keeps the
// files in a staging folder of its own, set in `staging`.
std::shared_ptr<transfer::InbandEngine> webrtc_session_engine(const sessions::AdmissionContext& rx,
                                                              const WebrtcOfferServe& in,
                                                              std::optional<std::filesystem::path>& staging) {
  auto tables = rx.data ? rx.data->upload_tables() : nullptr;
  if (!tables) {
    staging = webrtc_staging_dir(in.session);
    return transfer::InbandEngine::in_band(*staging, in.session, crypto::SecretBytes::copy_of(in.transfer_key.key()));
  }
  rx.data->set_transfer_key(in.session, in.transfer_key.key());
  if (!in.sender_device_id.empty()) rx.data->set_session_owner(in.session, in.sender_device_id);
  return transfer::InbandEngine::out_of_band(std::move(tables), in.session);
}

// Blocks committed over the LAN data plane name the LAN as the receive's
// lane until the channel commits again.
void watch_lan_blocks(sessions::ReceiveDataPlane& data, const transfer::SessionIdBytes& sid,
                      const std::shared_ptr<WebrtcRecvFiles>& files) {
  data.set_peer_address_watcher(sid, [weak = std::weak_ptr<WebrtcRecvFiles>(files)](const boost::asio::ip::address&) {
    auto f = weak.lock();
    if (f) note_blocks_carrier(*f, true);
    return !f;
  });
}

}  // namespace

WebrtcConsentAsk webrtc_consent_card(NearbyHost& host, transfer::SessionIdBytes session, std::string sender_device_id,
                                     std::string sender_name, crypto::ByteView key_material) {
  crypto::ByteArray<32> key{};
  std::copy_n(key_material.begin(), std::min<std::size_t>(key_material.size(), 32), key.begin());
  return [&host, session, sender_device_id, sender_name, key](
             std::vector<transfer::FileMeta> files) -> boost::asio::awaitable<Result<bool>> {
    auto port = host.consent_port();
    if (!port || !port->registry) {
      log::warn(kNearbyLog, "no consent card can be shown on this receiver — declining the session",
                {{"session", short_session(crypto::hex_lower(session))}, {"peer", short_device(sender_device_id)}});
      co_return false;
    }
    sessions::ConsentRequest ask;
    ask.registry = port->registry;
    ask.listener = port->listener;
    ask.session.session_id = crypto::hex_lower(session);
    ask.session.sender_device_id = sender_device_id;
    ask.session.sender_name = sender_name;
    ask.files = std::move(files);
    ask.claimant = sender_device_id;
    ask.session_id = session;
    ask.key_material = key;
    ask.peer_device_id = sender_device_id;
    ask.peer_transfer = port->peer_transfer;
    ask.clock = &host.clock();
    ask.ttl = port->ttl;
    co_return co_await sessions::consent_decide(std::move(ask));
  };
}

boost::asio::awaitable<void> add_server_candidate(NearbyHost& host, std::vector<wires::Candidate>& ours) {
  auto transports = host.webrtc_transports();
  if (!transports) co_return;
  auto found = transports->server_candidate();
  if (!found) co_return;
  wires::Candidate c{found->first, found->second};
  if (std::find(ours.begin(), ours.end(), c) == ours.end()) ours.push_back(std::move(c));
}

boost::asio::awaitable<Result<bool>> serve_webrtc_offer(WebrtcOfferServe in) {
  if (!in.transports) co_return fail(transports::webrtc_not_installed());
  auto& rx = *in.receiver;
  const std::string sid_text = crypto::hex_lower(in.session);
  const std::filesystem::path download_dir = rx.current_download_dir ? rx.current_download_dir() : rx.download_dir;
  auto files = std::make_shared<WebrtcRecvFiles>();
  files->consent_ceiling = in.consent_ceiling;
  if (rx.make_history) {
    std::optional<std::string> account;
    if (!rx.account_id.empty()) account = rx.account_id;
    files->history = rx.make_history(sid_text, in.sender_device_id, account, in.sender_name);
    files->history->set_path_class(sessions::HistoryPathClass::ServerP2p);
    files->channel_lane = [transports = in.transports, sid = in.session] {
      const auto pair = transports->selected_pair_text(sid);
      return sessions::webrtc_history_lane(pair ? std::optional<std::string_view>(*pair) : std::nullopt) ==
                     sessions::PathLane::Relay
                 ? sessions::HistoryPathClass::Relay
                 : sessions::HistoryPathClass::ServerP2p;
    };
  }
  std::optional<std::filesystem::path> staging;
  WebrtcRecvSession session;
  session.record.session_id = sid_text;
  session.record.sender_device_id = in.sender_device_id;
  session.record.sender_name = in.sender_name;
  session.engine = webrtc_session_engine(rx, in, staging);
  if (session.engine->forwards_to_data_server()) watch_lan_blocks(*rx.data, in.session, files);
  session.files = files;
  session.listener = rx.listener;
  std::shared_ptr<WebrtcEngineRecvHandler> handler;
  if (in.ask) {
    handler = std::make_shared<ConsentGatedRecvHandler>(session, std::move(*in.ask),
                                                        crypto::SecretBytes::copy_of(in.transfer_key.key()));
  } else {
    auto listener = rx.listener;
    handler = std::make_shared<AutoAcceptRecvHandler>(
        session, [download_dir] { return transfer::probe_download_dir(download_dir); },
        [listener, files, sid_text](QvError e) {
          if (files->history) files->history->store_failure(e, true);
          if (listener) listener->on_incoming_session_failed(sid_text, std::move(e));
        });
  }
  auto line = std::make_shared<ports::PrimedControlTransport>(in.control, std::move(in.primed));

  std::shared_ptr<sessions::ReceiveSessionRecord> record;
  WebrtcAnswerInputs answer;
  answer.transports = in.transports;
  answer.control = line;
  answer.handler = handler;
  answer.register_receive = [&] {
    record = std::make_shared<sessions::ReceiveSessionRecord>(download_dir, in.session, rx.listener);
    record->committed_offsets = [engine = handler->session().engine](const transfer::FileId& file) {
      return engine->engine_committed_offsets(file);
    };
    rx.registries->put_session(record);
    return std::shared_ptr<std::atomic<bool>>(record, &record->cancel_requested);
  };
  answer.unregister_receive = [&](bool) {
    run_blocking([&] { rx.registries->finish_receive_session(*rx.data, in.session); });
  };
  answer.completion.download_dir = download_dir;
  answer.completion.session = in.session;
  answer.completion.transfer_key = std::move(in.transfer_key);
  answer.completion.clock = in.clock;
  Result<bool> ended = co_await answer_webrtc_offer(std::move(answer));
  if (files->history) {
    // A receive that ended without a block (its row is written here) takes
    // the channel's lane too.
    if (files->last_carrier.load() != 2) files->history->set_path_class(files->channel_lane());
    run_blocking([&] { files->history->release(); });
  }
  if (staging) {
    std::error_code ec;
    std::filesystem::remove_all(*staging, ec);
  }
  co_return ended;
}

}  // namespace qv::nearby
