/*
 * Keeps one registered WebSocket to the signalling server and passes its frames on. connect()
 * dials, proves the device's key against the server's challenge, installs the socket and starts a
 * task that reads frames, pings when traffic stops and, after a loss, registers again with a
 * growing, jittered delay. Incoming frames go through dispatch() to per-peer queues, the frame
 * listener or the offer watch, while outgoing ones share ws_writer_ under an async mutex. stop()
 * ends all of this: it sets a flag, wakes the waits raced against the work and aborts the current
 * socket.
 */
#include "core/wires/server_signal/signal_client.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/json_string.h"
#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/platform/net_cost/net_cost.h"
#include "core/platform/runtime/timeout.h"
#include "core/wires/server_signal/server_signal_names.h"
#include "core/wires/server_signal/signal_socket.h"

namespace qv::wires {
namespace signal_client_detail {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

inline constexpr std::string_view kStoppedReason = "the client was stopped before it could register";
inline constexpr std::string_view kOfflineReason = "offline: this device reports no route to the internet";

// Zero and negative durations become 0. A plain cast would turn -1 ms into a huge unsigned number
// and so into a deadline that is never reached.
std::uint64_t ms_count(milliseconds d) { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// For text that came from the server and goes into an error message: quotes and control characters
// are escaped and broken UTF-8 is replaced, so the message stays readable.
std::string signal_quoted(std::string_view s) {
  std::string out = "\"";
  append_json_escaped(out, s, {.bad_utf8 = BadUtf8::Replace});
  out.push_back('"');
  return out;
}

// n counts bytes and may exceed the length; the whole text comes back then.
std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, std::min(n, s.size()))); }

// A frame type missing from this list and not handled earlier in dispatch() is dropped without a
// log line, so a new listener event has to be added here.
bool is_listener_event(std::string_view t) {
  static constexpr std::string_view kTypes[] = {"offer_settled",   "friend_request",      "friend_accepted",
                                                "friend_presence", "friend_removed",      "account_key_changed",
                                                "device_presence"};
  return std::ranges::find(kTypes, t) != std::end(kTypes);
}

bool is_offer_wake(std::string_view t) { return t == "offer_notify" || t == "mailbox_notify" || t == "mailbox_expired"; }

}  // namespace signal_client_detail

// Takes the frame by value and moves its fields out, so the caller can't use them afterwards. The
// type is tested before anything is moved.
std::optional<SignalFrameEvent> listener_event_of(Frame f) {
  if (!signal_client_detail::is_listener_event(f.t)) return std::nullopt;
  return SignalFrameEvent{std::move(f.t),        std::move(f.account), std::move(f.from_account),
                          std::move(f.offer_id), std::move(f.status),  std::move(f.online_devices),
                          f.online};
}

struct SignalClient::Registered {
  std::shared_ptr<SignalSocket> socket;
};

// Builds the exact bytes the proof signs. For the authority "api.example" and a 16-byte nonce that
// is 27 + 11 + 1 + 16 = 55 bytes. The zero byte fixes where the authority ends; without it, bytes
// could shift between authority and nonce and still give the same message.
crypto::Bytes ws_register_message(std::string_view authority, crypto::ByteView nonce) {
  crypto::Bytes m(kSignalRegisterLabel.size() + authority.size() + 1 + nonce.size(), 0);
  auto* out = m.data();
  out = std::copy(kSignalRegisterLabel.begin(), kSignalRegisterLabel.end(), out);
  out = std::copy(authority.begin(), authority.end(), out);
  *out++ = 0;  // ends the authority
  std::copy(nonce.begin(), nonce.end(), out);
  return m;
}

Frame register_proof_frame(std::string sig) {
  Frame f;
  f.t = std::string(signal_frame_type::kRegisterProof);
  f.sig = std::move(sig);
  return f;
}

// The seed must hold exactly 32 bytes, which connect() checks before it gets here: first<32>() has
// that as its precondition. The seed is copied, so the caller's buffer need not outlive the call.
// A null clock is replaced here, and the rest of the class relies on having one.
SignalClient::SignalClient(Private, std::string url, SignalDialTarget target, std::string device_id,
                           crypto::ByteView seed, SignalClientOptions options)
    : url_(std::move(url)),
      target_(std::move(target)),
      device_id_(std::move(device_id)),
      signing_seed_(crypto::SecretBytes::copy_of(seed)),
      public_key_(crypto::ed25519_keypair_from_secret(seed.first<32>()).public_key),
      options_([&] {
        if (options.clock == nullptr) options.clock = &system_wait_clock();
        return std::move(options);
      }()) {}

SignalClient::~SignalClient() = default;

// The first registration runs inside this call, and its failure goes straight to the caller
// without a retry. The re-registration task starts once the socket is installed and the friend
// subscription has been tried, so it begins with a live connection to read from.
boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>> SignalClient::connect(
    boost::asio::any_io_executor ex, std::string signal_url, std::string device_id, crypto::ByteView signing_seed,
    SignalClientOptions options) {
  namespace asio = boost::asio;
  if (auto ok = validate_signal_url(signal_url); !ok) co_return std::unexpected(ok.error());
  if (signing_seed.size() != 32) {
    co_return fail(ErrorKind::InvalidArgument, fmt::format("signal: signing key seed of {} bytes", signing_seed.size()));
  }
  auto target = signal_dial_target(signal_url);
  if (!target) co_return std::unexpected(target.error());
  auto client = std::make_shared<SignalClient>(Private{}, std::move(signal_url), std::move(*target),
                                               std::move(device_id), signing_seed, std::move(options));
  auto reg = co_await client->connect_or_skip();
  if (!reg) co_return std::unexpected(reg.error());
  co_await client->install(reg->socket);
  co_await client->send_friend_presence_sub();
  asio::co_spawn(ex, client->signal_reregister_loop(reg->socket), [](std::exception_ptr e) {
    if (e) log::error(kServerSignalLogTarget, "signal re-registration task ended with an exception",
                      {{"what", task_result_detail::report_task_exception(e)}});
  });
  co_return client;
}

// The flag is set before the signal is published, so a waiter that wakes finds it true. The socket
// is held weakly and locked just for this call; the abort runs after current_socket_'s lock is
// released.
void SignalClient::stop() {
  stopped_.store(true);
  stop_signal_.publish(true);
  if (auto s = current_socket_.with([](auto& w) { return w.lock(); })) s->abort();
}

boost::asio::awaitable<Status> SignalClient::wait_stopped() {
  // Subscribing comes before the flag is read. A stop() that published earlier has already set the
  // flag, and a later one counts as a change, so neither is missed.
  auto sub = stop_signal_.subscribe();
  // A cancelled wait (the race around it was won elsewhere) ends as a
  // failure, so a bounded wait around it reports its bound.
  while (!stopped_.load()) {
    if (co_await sub.changed() != platform::WatchWake::Changed) co_return fail(ErrorKind::Cancelled);
  }
  co_return Status{};
}

boost::asio::awaitable<Result<SignalClient::Registered>> SignalClient::connect_or_skip() {
  using namespace signal_client_detail;
  if (stopped_.load()) co_return fail(ErrorKind::Transport, fmt::format("signal connect {}: {}", url_, kStoppedReason));
  // Without a route no dial is tried. This is logged at debug level, as it is an expected state
  // and not a failure of the server.
  if (platform::current_network_cost() == platform::NetCostClass::Offline) {
    log::debug(kServerSignalLogTarget, fmt::format("signal connect skipped: {}", kOfflineReason));
    co_return fail(ErrorKind::Transport, fmt::format("signal connect {}: {}", url_, kOfflineReason));
  }
  // The first of the two to finish cancels the other. Index 1 means that the stop won, and any
  // half-finished handshake is given up.
  auto raced = co_await (signal_dial_and_register() || wait_stopped());
  if (raced.index() == 1) co_return fail(ErrorKind::Transport, fmt::format("signal connect {}: {}", url_, kStoppedReason));
  co_return std::move(std::get<0>(raced));
}

boost::asio::awaitable<Result<SignalClient::Registered>> SignalClient::signal_dial_and_register() {
  using namespace signal_client_detail;
  const auto limit = options_.timings.registration_limit;
  // One deadline covers the dial and the whole handshake, so a server that accepts the connection
  // and then says nothing can't hold the client. The inner function and its reads set no limit of
  // their own.
  auto timed = co_await with_timeout(clock(), clock().mono_ms() + ms_count(limit), dial_and_register_unbounded());
  if (!timed) {
    co_return fail(ErrorKind::Transport,
                   fmt::format("signal connect {}: no registration within {}s", url_,
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  // The value inside is itself a Result, so a refused dial or handshake passes through here with
  // its own error.
  co_return std::move(*timed);
}

boost::asio::awaitable<Result<SignalClient::Registered>> SignalClient::dial_and_register_unbounded() {
  using namespace signal_client_detail;
  auto ex = co_await boost::asio::this_coro::executor;
  auto dialled = co_await SignalSocket::dial(ex, target_);
  if (!dialled) {
    co_return fail(ErrorKind::Transport, fmt::format("signal connect {}: {}", url_, dialled.error().text));
  }
  auto socket = std::move(*dialled);
  // The socket is made known before the handshake so that stop() can abort it. The flag is read
  // after that: stop() sets the flag and then looks for the socket, so at least one side notices
  // the other, whichever runs first.
  current_socket_.with([&](auto& w) { w = socket; });
  if (stopped_.load()) socket->abort();

  Frame reg;
  reg.t = std::string(signal_frame_type::kRegister);
  reg.device_id = device_id_;
  reg.payload = crypto::base64_encode(public_key_);
  if (auto w = co_await write_frame(*socket, reg); !w) co_return std::unexpected(w.error());

  auto challenge = co_await read_signal_message(*socket);
  if (!challenge) co_return std::unexpected(challenge.error());
  // The challenge must be the first message with content; another frame type ends the attempt
  // instead of being skipped.
  if (challenge->t != signal_frame_type::kChallenge) {
    co_return fail(ErrorKind::Protocol, fmt::format("signal expected challenge, got {}", signal_quoted(challenge->t)));
  }
  auto nonce = crypto::base64_decode(challenge->nonce);
  if (!nonce) {
    co_return fail(ErrorKind::Protocol, fmt::format("signal challenge nonce not base64: {}", nonce.error().text));
  }
  // The length is measured on the decoded bytes: 15 are refused and 16 accepted. The check comes
  // before the signature, so the key does not sign a message with so little of the server's own in
  // it.
  if (nonce->size() < kSignalNonceMinBytes) {
    co_return fail(ErrorKind::Protocol, fmt::format("signal challenge nonce too short: {} bytes", nonce->size()));
  }
  const auto message = ws_register_message(target_.authority, *nonce);
  std::string sig = crypto::ed25519_sign_b64(message, signing_seed_.view().first<32>());

  // Looked at once more before the proof goes out, so a client stopped during the challenge does
  // not register.
  if (stopped_.load()) co_return fail(ErrorKind::Transport, fmt::format("signal connect {}: {}", url_, kStoppedReason));
  if (auto w = co_await write_frame(*socket, register_proof_frame(std::move(sig))); !w) {
    co_return std::unexpected(w.error());
  }
  auto answer = co_await read_signal_message(*socket);
  if (!answer) co_return std::unexpected(answer.error());
  // Any answer but "registered" counts as a rejection. It has an error kind of its own for
  // connect()'s caller; the re-registration loop retries it like any other failure.
  if (answer->t != signal_frame_type::kRegistered) {
    co_return fail(ErrorKind::CertInvalid, fmt::format("signal registration rejected: {} {}", answer->code, answer->msg));
  }
  co_return Registered{std::move(socket)};
}

// Used during the handshake, before read_frames takes over. Empty messages are skipped, while a
// closed stream is an error here, since an answer is still due.
boost::asio::awaitable<Result<Frame>> SignalClient::read_signal_message(SignalSocket& socket) {
  for (;;) {
    auto m = co_await socket.read();
    if (!m) co_return fail(ErrorKind::Transport, fmt::format("signal recv: {}", m.error().text));
    if (m->kind == SignalMessage::Kind::Closed) co_return fail(ErrorKind::Transport, "signal stream closed during handshake");
    if (m->bytes.empty()) continue;
    co_return decode_signal_frame(m->bytes);
  }
}

// Two writes must not overlap on one socket. For the installed socket the caller holds
// ws_writer_mutex_; during the handshake no other sender has the socket yet. No value from
// with_timeout means that the deadline passed, and a value may still carry the write's own error.
boost::asio::awaitable<Status> SignalClient::write_with_deadline(SignalSocket& socket, std::string text) {
  using namespace signal_client_detail;
  const auto limit = options_.timings.write_limit;
  auto timed = co_await with_timeout(clock(), clock().mono_ms() + ms_count(limit), socket.write_text(std::move(text)));
  if (!timed) {
    co_return fail(ErrorKind::Transport,
                   fmt::format("signal send blocked for {}s \xE2\x80\x94 treating the socket as stuck",
                               std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  }
  if (!*timed) co_return fail(ErrorKind::Transport, fmt::format("signal send: {}", timed->error().text));
  co_return Status{};
}

boost::asio::awaitable<Status> SignalClient::write_frame(SignalSocket& socket, const Frame& frame) {
  auto text = encode_signal_frame(frame);
  if (!text) co_return std::unexpected(text.error());
  // WebSocket text messages must be valid UTF-8, and a peer may close the connection over one that
  // is not. The frame is refused here before a byte is sent.
  if (!is_valid_utf8(*text)) co_return fail(ErrorKind::Protocol, "signal frame not utf-8: invalid byte sequence");
  co_return co_await write_with_deadline(socket, std::move(*text));
}

// The writer is set before registered_ turns true, so that whoever sees the flag finds a socket to
// write to. The inner block releases the mutex early. The closing look at stopped_ catches a
// stop() that ran while this waited for the mutex.
boost::asio::awaitable<void> SignalClient::install(std::shared_ptr<SignalSocket> socket) {
  {
    auto guard = co_await ws_writer_mutex_.lock();
    ws_writer_ = socket;
  }
  current_socket_.with([&](auto& w) { w = socket; });
  registered_.store(true);
  registrations_.fetch_add(1);
  if (stopped_.load()) socket->abort();
}

// Success means that the frame was written, not that the peer got it; an absent peer is reported
// later by a peer-offline frame, which dispatch() puts in that peer's queue.
boost::asio::awaitable<Status> SignalClient::send_to_peer(std::string_view to, crypto::ByteView bytes) {
  Frame f;
  f.t = std::string(signal_frame_type::kSend);
  f.to = std::string(to);
  f.payload = crypto::base64_encode(bytes);
  auto text = encode_signal_frame(f);
  if (!text) co_return std::unexpected(text.error());
  const auto cap = options_.timings.frame_cap_bytes;
  // The cap applies to the encoded frame and not to the payload. Base64 adds a third, so 3000
  // bytes already take 4000 characters before the JSON around them.
  if (text->size() > cap) {
    co_return fail(ErrorKind::Protocol, fmt::format("signal frame {} exceeds {} byte cap", text->size(), cap));
  }
  if (!is_valid_utf8(*text)) co_return fail(ErrorKind::Protocol, "signal frame not utf-8: invalid byte sequence");
  // Held until the write ends, so sends go out one after another. While the client is reconnecting
  // ws_writer_ is empty, and the send fails at once instead of waiting.
  auto guard = co_await ws_writer_mutex_.lock();
  if (!ws_writer_) co_return fail(ErrorKind::Transport, "signal: not connected");
  co_return co_await write_with_deadline(*ws_writer_, std::move(*text));
}

boost::asio::awaitable<void> SignalClient::send_friend_presence_sub() {
  // The list is copied under its lock, so that lock is not held across the awaits below. An empty
  // list sends nothing.
  auto accounts = friend_accounts_.with([](const auto& a) { return a; });
  if (accounts.empty()) co_return;
  Frame f;
  f.t = std::string(signal_frame_type::kFriendPresenceSub);
  f.accounts = std::move(accounts);
  auto guard = co_await ws_writer_mutex_.lock();
  if (!ws_writer_) co_return;
  (void)co_await write_frame(*ws_writer_, f);
}

// Stores the list and sends nothing. It reaches the server with the next send_friend_presence_sub,
// which also runs after each registration.
void SignalClient::set_friend_accounts(std::vector<std::string> accounts) {
  friend_accounts_.with([&](auto& a) { a = std::move(accounts); });
}

// A peer has one subscription at a time, and a new one replaces the old. The old queue is closed
// after the map's lock is released, so its receiver learns that it has ended. For a new peer the
// slot's queue is null and there is nothing to close.
SignalClient::PeerSubscription SignalClient::subscribe_peer(const std::string& peer) {
  PeerSubscription sub{subscription_generation_.fetch_add(1) + 1,
                       std::make_shared<RelayDeliveryQueue>(options_.timings.subscription_queue_max)};
  std::shared_ptr<RelayDeliveryQueue> replaced;
  peer_subscriptions_.with([&](auto& map) {
    auto& slot = map[peer];
    replaced = std::move(slot.queue);
    slot = sub;
  });
  if (replaced) replaced->close_sender();
  return sub;
}

void SignalClient::unsubscribe_peer(const std::string& peer, std::uint64_t generation) {
  std::shared_ptr<RelayDeliveryQueue> removed;
  peer_subscriptions_.with([&](auto& map) {
    // The generation protects a successor. If subscription 4 was replaced by 5, a late unsubscribe
    // with 4 leaves 5 in place. An entry already removed by an overflow is not an error either.
    auto it = map.find(peer);
    if (it == map.end() || it->second.generation != generation) return;
    removed = std::move(it->second.queue);
    map.erase(it);
  });
  if (removed) removed->close_sender();
}

std::size_t SignalClient::peer_subscription_count() const {
  return peer_subscriptions_.with([](const auto& map) { return map.size(); });
}

void SignalClient::set_frame_listener(std::shared_ptr<SignalFrameEventQueue> listener) {
  frame_listener_.with([&](auto& l) { l = std::move(listener); });
}

std::optional<SignalFrameEvent> SignalClient::take_presence_latch() {
  // Takes the listener's lock before the latch's, in the same order as dispatch(); the opposite
  // order could deadlock. The exchange empties the latch, so an event is handed out once.
  return frame_listener_.with([&](auto&) {
    return presence_latch_.with([](auto& latch) { return std::exchange(latch, std::nullopt); });
  });
}

void SignalClient::set_offer_notify(std::shared_ptr<platform::Watch<std::uint64_t>> notify) {
  offer_notify_.with([&](auto& n) { n = std::move(notify); });
}

void SignalClient::wake_offer_notify() {
  // Read and raised under the lock, so two wakes at the same time can't publish the same number.
  // The value carries no meaning beyond having changed.
  offer_notify_.with([](auto& n) {
    if (n) n->publish(n->get() + 1);
  });
}

// Runs on the read loop and must not wait: it uses try_push, and a full queue costs its receiver
// something instead of holding up the frames behind it. Each frame takes one of the branches, and
// those before the listener's return early.
void SignalClient::dispatch(Frame f) {
  using namespace signal_client_detail;
  if (f.t == signal_frame_type::kError) {
    log::warn(kServerSignalLogTarget, "signal server reported an error frame",
              {{"code", first_chars(f.code, 64)}, {"corr", first_chars(f.corr, 64)}});
    return;
  }
  if (f.t == signal_frame_type::kDeliver) {
    auto bytes = crypto::base64_decode(f.payload);
    if (!bytes) return;
    enum class Outcome : std::uint8_t { Queued, NoSubscription, Overflowed };
    std::size_t active = 0;
    std::size_t queued = 0;
    std::shared_ptr<RelayDeliveryQueue> overflowed;
    RelayDelivery item{RelayDelivery::Kind::Bytes, std::move(*bytes)};
    // The fate of the item is settled under the map's lock, while closing the queue and logging
    // happen after it is released.
    const Outcome outcome = peer_subscriptions_.with([&](auto& map) {
      active = map.size();
      auto it = map.find(f.from);
      if (it == map.end()) return Outcome::NoSubscription;
      switch (it->second.queue->try_push(item)) {
        case QueuePush::Queued:
          return Outcome::Queued;
        // The receiver has gone but its entry is still there. It is reported like a missing
        // subscription, and the entry stays for unsubscribe_peer or the next subscribe_peer.
        case QueuePush::Gone:
          return Outcome::NoSubscription;
        case QueuePush::Full:
          break;
      }
      // The item that did not fit is lost, so the subscription ends here instead of going on with
      // a gap in its bytes. The receiver has to subscribe again.
      overflowed = std::move(it->second.queue);
      map.erase(it);
      queued = options_.timings.subscription_queue_max;
      return Outcome::Overflowed;
    });
    if (outcome == Outcome::NoSubscription) {
      log::warn(kServerSignalLogTarget, "deliver frame dropped: no recv subscription for sender device id",
                {{"from", first_chars(f.from, 8)}, {"active_subs", active}});
    } else if (outcome == Outcome::Overflowed) {
      overflowed->close_sender();
      log::warn(kServerSignalLogTarget, "relay subscription overflowed \xE2\x80\x94 closing it",
                {{"from", first_chars(f.from, 8)}, {"queued", queued}});
    }
    return;
  }
  if (f.t == signal_frame_type::kPeerOffline) {
    peer_subscriptions_.with([&](auto& map) {
      // Looked up by "to", since this frame concerns something this device sent, whereas a
      // delivery is looked up by its sender in "from". The result of the push is ignored, so a
      // full queue misses the notice.
      auto it = map.find(f.to);
      if (it == map.end()) return;
      RelayDelivery offline{RelayDelivery::Kind::PeerOffline, {}};
      (void)it->second.queue->try_push(offline);
    });
    return;
  }
  if (is_offer_wake(f.t)) {
    wake_offer_notify();
    return;
  }
  // Read before the frame is moved from in the next statement.
  const bool presence = f.t == signal_frame_type::kDevicePresence;
  auto listened = listener_event_of(std::move(f));
  if (!listened) return;
  SignalFrameEvent event = std::move(*listened);
  bool dropped_full = false;
  // With a listener set, each event goes to its queue. Without one, just the latest device
  // presence is kept for take_presence_latch, and other events are dropped. The listener's lock
  // covers both cases, so the listener can't change halfway.
  frame_listener_.with([&](auto& listener) {
    if (listener) {
      dropped_full = listener->try_push(event) == QueuePush::Full;
      return;
    }
    if (presence) presence_latch_.with([&](auto& latch) { latch = std::move(event); });
  });
  if (dropped_full) {
    log::warn(kServerSignalLogTarget, "signal frame event dropped: the listener's queue is full",
              {{"t", event.t}, {"queued", options_.timings.frame_event_queue_max}});
  }
}

boost::asio::awaitable<void> SignalClient::read_frames(std::shared_ptr<SignalSocket> socket,
                                                        std::shared_ptr<std::atomic<std::uint64_t>> last_activity) {
  for (;;) {
    if (stopped_.load()) co_return;
    auto m = co_await socket->read();
    // Stored before the message is examined, so empty and undecodable messages also count as a
    // sign of life for keepalive().
    last_activity->store(clock().mono_ms());
    if (!m || m->kind == SignalMessage::Kind::Closed) co_return;
    if (m->bytes.empty()) continue;
    auto frame = decode_signal_frame(m->bytes);
    if (!frame) continue;
    dispatch(std::move(*frame));
  }
}

// Returns when the connection should be given up. With a 30 s interval and the last message at 10
// s, the wake at 30 s moves the window's start to 10 s. The wake at 40 s finds silence and pings,
// and the one at 70 s ends the connection if nothing has come since.
boost::asio::awaitable<void> SignalClient::keepalive(std::shared_ptr<SignalSocket> socket,
                                                      std::shared_ptr<std::atomic<std::uint64_t>> last_activity) {
  using namespace signal_client_detail;
  const std::uint64_t window = ms_count(options_.timings.keepalive_interval);
  std::uint64_t window_start = clock().mono_ms();
  std::uint64_t seen_control = socket->control_frames_seen();
  bool silent = false;
  for (;;) {
    co_await clock().sleep_until(window_start + window);
    if (stopped_.load()) co_return;
    const std::uint64_t now = clock().mono_ms();
    // A cancelled sleep returns early, and the clock tells it apart from a full one.
    if (now < window_start + window) co_return;  // cancelled
    const std::uint64_t last = last_activity->load();
    const std::uint64_t control = socket->control_frames_seen();
    if (last > window_start || control != seen_control) {
      silent = false;
      // A message has a known time, so the new window starts there. Control frames are merely
      // counted, so for them the window starts now.
      window_start = control != seen_control ? now : last;
      seen_control = control;
      continue;
    }
    if (silent) {
      log::warn(kServerSignalLogTarget,
                "no WS traffic for two keepalive windows \xE2\x80\x94 treating the connection as half-open and "
                "reconnecting");
      co_return;
    }
    // A ping is a write too and must not overlap a sender's frame. The mutex is released as soon
    // as the ping is done or has timed out.
    auto guard = co_await ws_writer_mutex_.lock();
    if (!ws_writer_) co_return;
    const auto limit = options_.timings.write_limit;
    auto pinged = co_await with_timeout(clock(), clock().mono_ms() + ms_count(limit), ws_writer_->ping());
    guard.reset();
    if (!pinged || !*pinged) co_return;
    silent = true;
    // The next window and the control count start after the ping, so an answering pong shows up as
    // a change in the count.
    window_start = clock().mono_ms();
    seen_control = socket->control_frames_seen();
  }
}

boost::asio::awaitable<void> SignalClient::signal_reader_loop(std::shared_ptr<SignalSocket> socket) {
  using namespace signal_client_detail;
  auto last_activity = std::make_shared<std::atomic<std::uint64_t>>(clock().mono_ms());
  // Whichever ends first ends the connection; closing the transport ends a
  // read still pending.
  co_await (read_frames(socket, last_activity) || keepalive(socket, last_activity) || wait_stopped());
  socket->abort();
}

void SignalClient::on_registration_lost() {
  if (stopped_.load()) return;
  log::warn(kServerSignalLogTarget,
            "signal registration LOST \xE2\x80\x94 reconnecting with backoff; same-account presence pushes stop until "
            "it is back");
  // The offer watch is raised although no offer frame came, so whoever waits on it also wakes when
  // the connection that brings those frames is lost.
  wake_offer_notify();
}

std::chrono::milliseconds SignalClient::jittered(std::chrono::milliseconds backoff) const {
  std::optional<std::uint32_t> r;
  if (options_.random) {
    r = options_.random();
  } else {
    r = randombytes_random();
  }
  if (!r) return backoff;
  // Gives a delay from half the backoff up to just under all of it, so that many clients cut off
  // together don't return together. For 1000 ms, a random 0 gives 500, 2^31 gives 750 and the
  // largest value 999. Without a random number the full backoff is used.
  const auto half = backoff / 2;
  const auto h = static_cast<std::uint64_t>(half.count());
  return half + std::chrono::milliseconds((h * *r) >> 32);
}

// False when the task is to end (the client was stopped).
boost::asio::awaitable<bool> SignalClient::backoff_wait(std::chrono::milliseconds& backoff) {
  using namespace signal_client_detail;
  if (platform::current_network_cost() == platform::NetCostClass::Offline) {
    // Offline, no timer runs: the wait lasts until the network settles or the client is stopped.
    // The backoff then starts afresh, since the earlier failures belong to the former network
    // state.
    auto raced = co_await (platform::wait_network_cost_settled() || wait_stopped());
    if (raced.index() == 1 || stopped_.load()) co_return false;
    backoff = options_.timings.backoff_initial;
    co_return true;
  }
  const auto sleep = jittered(backoff);
  auto timed = co_await with_timeout(clock(), clock().mono_ms() + ms_count(sleep), wait_stopped());
  // Here a timeout is the good case: the whole delay passed without a stop. A value means that
  // wait_stopped() ended first, by a stop or a cancellation, and the task must end.
  co_return !timed.has_value() ? !stopped_.load() : false;
}

boost::asio::awaitable<void> SignalClient::signal_reregister_loop(std::shared_ptr<SignalSocket> first) {
  using namespace signal_client_detail;
  // Keeps the client alive while the task runs. Dropping the caller's pointer therefore does not
  // end the task; stop() does.
  auto self = shared_from_this();
  std::shared_ptr<SignalSocket> socket = std::move(first);
  // Every way out has let the installed connection go (ws_writer_); this
  // lets go of the task's own, then tells the end.
  struct TellEnd {
    SignalClient& client;
    std::shared_ptr<SignalSocket>& socket;
    // Declared after self and socket, so it is destroyed before them: the end is told while the
    // client still exists, and on an exception as well.
    ~TellEnd() {
      socket.reset();
      client.task_end_.set_value();
    }
  } tell_end{*this, socket};
  for (;;) {
    co_await signal_reader_loop(socket);
    registered_.store(false);
    {
      // Waits for a write in progress to finish. Later senders find no writer and fail with "not
      // connected" instead of writing to a dead socket.
      auto guard = co_await ws_writer_mutex_.lock();
      ws_writer_.reset();
    }
    socket.reset();
    on_registration_lost();
    auto backoff = options_.timings.backoff_initial;
    for (;;) {
      if (stopped_.load()) co_return;
      // The wait comes before the first new attempt too, so a server that drops a connection
      // straight after registration is not dialled in a tight loop.
      if (!co_await backoff_wait(backoff)) co_return;
      if (stopped_.load()) co_return;
      auto reg = co_await connect_or_skip();
      if (reg) {
        co_await install(reg->socket);
        co_await send_friend_presence_sub();
        socket = std::move(reg->socket);
        break;
      }
      if (stopped_.load()) co_return;
      // Doubles up to the maximum: from 1 s with a limit of 60 s the steps are 1, 2, 4, 8, 16, 32,
      // 60. The next loss after a success starts at the initial value again. The log gives the
      // step before jitter, so the real wait may be as short as half of it.
      backoff = std::min(backoff * 2, options_.timings.backoff_max);
      log::warn(kServerSignalLogTarget,
                "signal re-registration FAILED \xE2\x80\x94 this device is not in the relay hub, so same-account "
                "presence pushes cannot reach it until it succeeds",
                {{"error", reg.error().text},
                 {"retry_in_secs", std::chrono::duration_cast<std::chrono::seconds>(backoff).count()}});
    }
  }
}

}  // namespace qv::wires
