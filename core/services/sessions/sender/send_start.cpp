#include "core/services/sessions/sender/send_start.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/platform/clocks.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/watch.h"
#include "core/services/sessions/control/transfer_control.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/blocked_hold.h"
#include "core/services/sessions/sender/send_declined.h"
#include "core/services/sessions/session_types/lanes_and_reasons.h"
#include "core/transports/transport_provider.h"

namespace qv::sessions {
namespace detail_send_start {

namespace asio = boost::asio;
using SK = SessionErrorKind;
constexpr std::string_view kTarget = "qv::svc::sessions";

GuidanceRegistry& guidance_of(SendCore& core) { return core.guidance ? *core.guidance : GuidanceRegistry::global(); }

// A cancel of the session seen within one check interval.
asio::awaitable<SessionError> cancel_watch(SenderSession& s) {
  for (;;) {
    if (auto c = check_not_cancelled(s)) co_return *c;
    asio::steady_timer t(co_await asio::this_coro::executor, s.timeouts.cancel_check);
    co_await t.async_wait(asio::use_awaitable);
  }
}

std::int64_t unix_ms() { return static_cast<std::int64_t>(core_unix_now_ms()); }

// A send that failed on this side leaves its receiver waiting for files that
// will never come: it is told the send ended, and why in one word, so it ends
// its receive as failed. A line that cannot be written changes nothing here.
// The history's path class of a send whose data went over WebRTC: the pair
// its last data path selected tells a relayed send from a direct one.
std::string webrtc_path_class(const SendCore& core, const std::string& session_id_text) {
  std::optional<std::string> pair;
  ports::SessionId session{};
  if (core.transports && crypto::hex_decode_into(session_id_text, session)) pair = core.transports->selected_pair_text(session);
  return std::string(path_lane_text(webrtc_history_lane(pair ? std::optional<std::string_view>(*pair) : std::nullopt)));
}

void tell_receiver_send_failed(SendCore& core, SenderSession& s) {
  if (!s.control || !core.runtime) return;
  auto sent = core.runtime->block_on(
      send_cancel_line(*s.control, s.session_id_text, std::string(cancel_reason::kSenderFailed)));
  if (!sent) {
    log::debug(kTarget, "failed send: could not tell the receiver over its control wire",
               {{"session", s.session_id_text.substr(0, 8)}, {"err", sent.error().text}});
  }
}

// The files of one start that upload or wait for their verdicts at once.
// Touched only from the start's own executor.
struct FilesInFlight {
  std::shared_ptr<ports::DataPath> stream;  // the send's current data stream, replaced by a heal
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  // The file whose blocks go next: every file before it has handed over its
  // last block or ended.
  std::size_t turn = 0;
  // How many files have taken their turn. The file after them is made ready
  // meanwhile (its source read, its committed offset asked, its first block
  // sealed) and waits for its turn.
  std::size_t begun = 0;
  // The first file that failed, by index, with its outcome; no file starts
  // after it.
  std::optional<std::pair<std::size_t, FileOutcome>> failure;
  platform::Watch<std::uint64_t> changed{0};
  std::uint64_t version = 0;

  void bump() { changed.publish(++version); }
  bool has_room(std::size_t index, std::uint64_t size, const SessionTimeouts& t) const {
    if (index > begun) return false;
    if (files == 0) return true;
    if (stream->lane() == ports::kLaneServerP2p) return false;
    return files < t.files_in_flight && bytes + size <= t.bytes_in_flight;
  }
  void launch(std::uint64_t size) {
    ++files;
    bytes += size;
  }
  void begin(std::size_t index) {
    begun = index + 1;
    bump();
  }
  void upload_done(std::size_t index) {
    if (turn == index) ++turn;
    bump();
  }
  void fail(std::size_t index, FileOutcome out) {
    if (!failure) failure.emplace(index, std::move(out));
  }
  void ended(std::size_t index, std::uint64_t size, FileOutcome out) {
    --files;
    bytes -= size;
    if (turn == index) ++turn;
    if (!out.result) fail(index, std::move(out));
    bump();
  }
};

// Waits until the files before `index` have handed over their blocks. Gives
// what ends the file instead of its upload: a failure before it (the file
// was never sent, and counts for nothing) or a cancel.
asio::awaitable<std::optional<FileOutcome>> wait_turn(std::shared_ptr<SenderSession> session,
                                                      std::shared_ptr<FilesInFlight> flight, std::size_t index,
                                                      std::uint32_t block_size) {
  for (;;) {
    auto changed = flight->changed.subscribe();
    if (flight->failure) {
      co_return FileOutcome{std::unexpected(QvError(ErrorKind::Internal, "an earlier file of the send failed")), false};
    }
    if (flight->turn == index) break;
    (void)co_await changed.changed();
  }
  if (auto c = check_not_cancelled(*session)) co_return FileOutcome{std::unexpected(session_error_into_core(*c)), false};
  session->state.with([&](SenderSessionState& st) {
    st.current_file_index = index;
    st.current_block_size = block_size;
    st.current_file_progress = 0;
  });
  flight->begin(index);
  co_return std::nullopt;
}

asio::awaitable<FileOutcome> send_one_file(std::shared_ptr<SenderSession> session, std::shared_ptr<FilesInFlight> flight,
                                           SendFileInput in) {
  co_return co_await run_send_session(*session, flight->stream, std::move(in));
}

}  // namespace detail_send_start

CoreTransferObserver::CoreTransferObserver(std::shared_ptr<transports::TransportProvider> transports)
    : transports_(std::move(transports)) {}

std::shared_ptr<ports::DataPath> CoreTransferObserver::make_data_path(std::string base_url,
                                                                      std::string peer_tls_fingerprint,
                                                                      bool holds_wifi_group) {
  if (holds_wifi_group) return transports_->lan_data_path_binding(std::move(peer_tls_fingerprint), std::move(base_url));
  return transports_->lan_data_path(std::move(peer_tls_fingerprint), std::move(base_url));
}

void CoreTransferObserver::remaining_bytes(const SessionId& session_id, std::uint64_t remaining) {
  remaining_.with([&](auto& m) { m[session_id] = remaining; });
}

void CoreTransferObserver::end_tracking(const SessionId& session_id) {
  remaining_.with([&](auto& m) { m.erase(session_id); });
  // The session is over: its relay credential, if any, goes back.
  transports_->relay_hold_end(session_id);
}

std::optional<std::uint64_t> CoreTransferObserver::remaining_of(const SessionId& session_id) const {
  return remaining_.with([&](const auto& m) -> std::optional<std::uint64_t> {
    auto it = m.find(session_id);
    return it == m.end() ? std::nullopt : std::optional(it->second);
  });
}

QvError upload_error_into_core(const ports::DataPlaneError& e) { return ports::to_qv_error(e); }

SendSessionHandle new_sender_session(SendCore& core, CertHandshakeOutcome outcome,
                                     std::shared_ptr<SendListener> listener, ports::SocketEndpoint peer_data_addr) {
  auto s = std::make_shared<SenderSession>();
  s->session_id = outcome.session_id;
  s->session_id_text = crypto::hex_lower(outcome.session_id);
  s->data_base_url = outcome.data_base_url.empty() ? https_base_url(peer_data_addr) : outcome.data_base_url;
  s->peer_display_name = outcome.peer_display_name;
  s->control = std::move(outcome.control);
  s->observer = core.observer;
  s->listener = std::move(listener);
  s->peer_transfer = core.peer_transfer;
  s->peer_data_addr = peer_data_addr;
  s->own_eph_pub = outcome.own_eph_pub;
  s->transfer_key = std::move(outcome.session_key);
  s->timeouts = core.timeouts;
  s->clock = core.clock;
  s->core_closing = core.core_closing;
  // Over a direct Wi-Fi group the data path binds to the group's interface
  // and the send's rung is the group's; leaving it lets the group go.
  const bool over_group = static_cast<bool>(outcome.group_release);
  std::shared_ptr<ports::DataPath> data = outcome.data;
  if (!data && core.observer) {
    data = core.observer->make_data_path(s->data_base_url, outcome.peer_tls_fingerprint, over_group);
  }
  watch_lan_silence_of(*s, data.get());
  std::vector<std::shared_ptr<ports::DataRung>> rungs{
      outcome.rung ? std::move(outcome.rung)
      : over_group ? core.transports->peer_wifi_rung(outcome.peer_tls_fingerprint, s->data_base_url)
                   : core.transports->lan_direct_rung(outcome.peer_tls_fingerprint, s->data_base_url)};
  auto supervisor = std::make_shared<DataSupervisor>(std::move(rungs), core.timeouts.flap_window, core.guidance);
  if (over_group) supervisor->data_bridge_release(std::move(outcome.group_release));
  s->state.with([&](SenderSessionState& st) {
    st.peer_device_id = outcome.peer_device_id;
    st.data_channel = std::move(data);
    st.data_supervisor = std::move(supervisor);
    st.state = SessionState::Active;
  });
  return register_send_session(core.send_sessions, std::move(s));
}

boost::asio::awaitable<Status> start_transfer_core(SendCore& core, std::vector<SendFile> manifest,
                                                   std::shared_ptr<SenderSession> session) {
  using namespace detail_send_start;
  using namespace boost::asio::experimental::awaitable_operators;
  SenderSession& s = *session;
  auto [channel, supervisor] = s.state.with([](SenderSessionState& st) {
    if (st.data_supervisor && st.data_channel) st.data_supervisor->set_live_if_empty(st.data_channel);
    return std::pair(st.data_channel, st.data_supervisor);
  });
  if (manifest.empty()) {
    co_return std::unexpected(session_error_into_core(
        SessionError(SK::InvalidArgument, "start_transfer called with an empty file manifest")));
  }
  std::vector<transfer::FileMeta> metas;
  for (const SendFile& f : manifest) metas.push_back(f.meta);
  s.state.with([&](SenderSessionState& st) {
    st.files = metas;
    st.asked_ahead.clear();  // a question of an earlier run of this session is not this run's
    st.failure_reported = false;
    st.current_file_index = 0;
    st.current_block_size = manifest.front().meta.block_size;
  });
  if (!channel) co_return std::unexpected(QvError(ErrorKind::Internal, "send session has no data channel"));

  // Prepare, raced against the cancel check; one relay rebuild when the
  // internet path went silent before the answer.
  bool rebuilt = false;
  ports::PrepareUploadReply reply;
  for (;;) {
    auto won = co_await (channel->prepare_upload(s.session_id, s.own_eph_pub, metas) || cancel_watch(s));
    if (won.index() == 1) co_return std::unexpected(session_error_into_core(std::get<1>(won)));
    auto prepared = std::move(std::get<0>(won));
    if (prepared) {
      reply = std::move(*prepared);
      break;
    }
    const ports::DataPlaneError& err = prepared.error();
    if (!rebuilt && supervisor && err.kind == ports::DataPlaneError::Kind::Transport &&
        err.text.starts_with("data path went silent")) {
      auto relay = co_await (supervisor->rebuild_relay_rung(s.session_id_text) || cancel_watch(s));
      if (relay.index() == 1) co_return std::unexpected(session_error_into_core(std::get<1>(relay)));
      auto& got = std::get<0>(relay);
      if (!got) {
        QvError q = session_error_into_core(got.error());
        report_send_failure(s, q);
        co_return std::unexpected(std::move(q));
      }
      if (*got) {
        log::info(kTarget, "internet path went silent before the prepare answer; asking again on the relay",
                  {{"session", s.session_id_text.substr(0, 8)}});
        rebuilt = true;
        channel = std::move(*got);
        continue;
      }
    }
    QvError q = upload_error_into_core(err);
    const bool declined = send_was_declined(q);
    if (rebuilt && declined) {
      q = session_error_into_core(SessionError(SK::InternetSilent, "the receiver's answer was lost with the silent path"));
    } else if (!rebuilt && declined) {
      guidance_of(core).guidance_record_answer(s.session_id_text, PeerAnswer::DeclinedTransfer);
    }
    report_send_failure(s, q);
    co_return std::unexpected(std::move(q));
  }

  // Up to a bound of files upload and wait for their verdicts at once: the
  // next file's blocks go as soon as the one before has handed over its last
  // block, while that one still waits for the receiver's verdict, and the file
  // after it is made ready meanwhile. Over a WebRTC path a file goes alone
  // (its receiver keeps one stream at a time).
  auto flight = std::make_shared<FilesInFlight>();
  flight->stream = channel;
  s.state.with([&](SenderSessionState& st) { st.delivered.assign(manifest.size(), false); });
  const auto ex = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < manifest.size(); ++i) {
    const SendFile& file = manifest[i];
    for (;;) {
      auto changed = flight->changed.subscribe();
      if (flight->failure || flight->has_room(i, file.meta.size, s.timeouts)) break;
      (void)co_await changed.changed();
    }
    if (flight->failure) break;
    if (auto c = check_not_cancelled(s)) {
      flight->fail(i, FileOutcome{std::unexpected(session_error_into_core(*c)), false});
      break;
    }
    auto token = reply.tokens.find(crypto::hex_lower(file.meta.file_id));
    if (token == reply.tokens.end()) {
      // Said at the file's turn, as though it had started then.
      for (;;) {
        auto changed = flight->changed.subscribe();
        if (flight->failure || flight->turn == i) break;
        (void)co_await changed.changed();
      }
      if (flight->failure) break;
      if (auto c = check_not_cancelled(s)) {
        flight->fail(i, FileOutcome{std::unexpected(session_error_into_core(*c)), false});
        break;
      }
      s.state.with([&](SenderSessionState& st) { st.current_file_index = i; });
      QvError q = session_error_into_core(SessionError(SK::NoUploadToken));
      report_send_failure(s, q);
      flight->fail(i, FileOutcome{std::unexpected(std::move(q)), true});
      break;
    }
    SendFileInput in;
    in.meta = &file.meta;
    in.path = file.path;
    in.files = core.files;
    in.upload_token = token->second;
    in.upload_stream_allowed = reply.upload_stream;
    in.supervisor = supervisor;
    in.blocked_hold = core.blocked_hold;
    if (!in.blocked_hold) in.blocked_hold = std::make_shared<SenderBlockedHold>(BlockedHoldPorts{.guidance = core.guidance});
    if (i + 1 < manifest.size()) in.next_file_id_text = crypto::hex_lower(manifest[i + 1].meta.file_id);
    in.await_turn = [session, flight, i, block_size = file.meta.block_size] {
      return wait_turn(session, flight, i, block_size);
    };
    in.on_uploaded = [flight, i] { flight->upload_done(i); };
    flight->launch(file.meta.size);
    asio::co_spawn(ex, send_one_file(session, flight, std::move(in)),
                   [flight, i, session, size = file.meta.size](std::exception_ptr thrown, FileOutcome out) {
                     if (thrown) out = FileOutcome{std::unexpected(QvError(ErrorKind::Internal, "a file's send threw")), false};
                     if (out.result) session->state.with([&](SenderSessionState& st) { st.delivered[i] = true; });
                     flight->ended(i, size, std::move(out));
                   });
  }
  for (;;) {
    auto changed = flight->changed.subscribe();
    if (flight->files == 0) break;
    (void)co_await changed.changed();
  }
  s.state.with([&](SenderSessionState& st) {
    // The first file the receiver has not verified is where the send stands.
    std::size_t first = 0;
    while (first < st.delivered.size() && st.delivered[first]) ++first;
    if (first < st.delivered.size()) st.current_file_index = first;
  });
  if (flight->failure) {
    auto& [index, out] = *flight->failure;
    // A file still in flight when another failed may have set the state back.
    if (out.reported && s.state.with([](SenderSessionState& st) { return st.state != SessionState::Failed; })) {
      set_session_state(s, SessionState::Failed);
    }
    co_return std::unexpected(session_error_into_core(SessionError::batch_file(index, out.result.error())));
  }
  set_session_state(s, SessionState::Completed);
  co_return Status{};
}

Status start_transfer_blocking(StartRequest request) {
  using namespace detail_send_start;
  SendCore& core = *request.core;
  const std::shared_ptr<SenderSession> session = request.handle->session();
  SenderSession& s = *session;
  const std::int64_t started_at = unix_ms() / 1000;
  std::vector<std::pair<std::string, std::uint64_t>> summaries;
  for (const SendFile& f : request.manifest) summaries.emplace_back(f.meta.file_name, f.meta.size);
  const auto peer = s.state.with([](SenderSessionState& st) { return st.peer_device_id; });
  const bool retry_material = request.keep_for_retry && peer.has_value();
  std::vector<SendFile> manifest_copy = request.manifest;

  Status result = core.runtime ? core.runtime->block_on(start_transfer_core(core, std::move(request.manifest), session))
                               : Status(std::unexpected(QvError(ErrorKind::Internal, "SafeRuntime used after drop")));

  if (auto sup = s.state.with([](SenderSessionState& st) { return st.data_supervisor; })) {
    if (auto release = sup->release_bridge_class(); release && *release) (*release)();
  }
  struct End {
    std::uint64_t progress;
    std::uint8_t lane;
    CancelledBy cancelled_by;
    std::vector<bool> delivered;
  };
  End end = s.state.with([](SenderSessionState& st) {
    return End{st.current_file_progress, st.lane, st.cancelled_by, st.delivered};
  });
  if (!result && end.cancelled_by == CancelledBy::None && send_failure_is_own(result.error())) {
    detail_send_start::tell_receiver_send_failed(core, s);
  }
  // A start that never reached its files delivered none of them.
  end.delivered.resize(manifest_copy.size(), false);
  const auto delivered_count = static_cast<std::size_t>(std::count(end.delivered.begin(), end.delivered.end(), true));
  GuidanceRegistry& guidance = guidance_of(core);
  const NegotiationState negotiation = guidance.guidance_state_of(s.session_id_text).value_or(NegotiationState::Open);

  if (core.record_history) {
    session::SendHistoryArgs args;
    args.transfer_id = s.session_id_text;
    args.peer_device_id = peer;
    args.peer_account_id = request.peer_account_id;
    args.display_name = s.peer_display_name;
    args.files = summaries;
    args.files_done = result ? summaries.size() : delivered_count;
    args.bytes_in_progress = result ? 0 : end.progress;
    args.started_at = started_at;
    if (end.lane == kDataClassServerP2p) {
      args.path_class = detail_send_start::webrtc_path_class(core, s.session_id_text);
    } else if (end.lane != kNoDataClass) {
      args.path_class = std::string(path_lane_text(PathLane::LanDirect));
    }
    args.message_text = request.message_text;
    if (end.cancelled_by == CancelledBy::Local) args.cancelled_by = session::StatusSide::Local;
    if (end.cancelled_by == CancelledBy::Peer) args.cancelled_by = session::StatusSide::Peer;
    if (negotiation == NegotiationState::DeclinedHere) args.declined_by = session::StatusSide::Local;
    if (negotiation == NegotiationState::DeclinedByPeer) args.declined_by = session::StatusSide::Peer;
    if (!result) args.error = result.error();
    core.record_history(args);
  }
  // A send that went through ends its negotiation quietly: its open lane
  // steps retire without a final decline step.
  guidance.guidance_negotiation_ended(s.session_id_text, result.has_value());

  if (!result && end.cancelled_by == CancelledBy::None && retry_material && negotiation == NegotiationState::Open) {
    if (!(core.peer_blocked && core.peer_blocked(*peer))) {
      session::ParkedSendRecord record;
      record.peer_device_id = *peer;
      record.session_id = s.session_id_text;
      // The files the receiver did not verify: with several in flight, a
      // file after the one that failed may have been delivered.
      for (std::size_t i = 0; i < manifest_copy.size(); ++i) {
        if (!end.delivered[i]) record.files.push_back(std::move(manifest_copy[i]));
      }
      record.listener = s.listener;
      record.own_or_paired = core.own_or_paired && core.own_or_paired(*peer);
      // The core's clock, which the peer's return measures the back-off by.
      record.parked_at_ms = static_cast<std::int64_t>(core.clock->unix_ms());
      record.resumable = send_failure_is_passing(result.error());
      record.resumes = request.resumes;
      // Whether it may come back by itself is what a user sees next, so it is said.
      log::info(kTarget, "failed send kept for a retry",
                {{"session", record.session_id.substr(0, 8)},
                 {"resumes_by_itself", record.resumable && record.own_or_paired ? "yes" : "no"}});
      core.parked->park_offer_session(std::move(record));
    }
  }
  return result;
}

}  // namespace qv::sessions
