// SignalClient: one WebSocket connection to the signalling server, registered
// under this device's Ed25519 key, kept alive and registered again after
// every loss, for as long as the client is not stopped.
//
// Registration signs the registration label, the authority of the URL as
// dialled, one zero byte and the server's nonce (server_signal_names.h), and
// the `register` frame carries the device's public key, so a server checks
// the proof under the key whose SHA-256 is the device id and no server can
// replay a proof to another.
//
// One re-registration task per client reads every frame and hands it on:
// relayed bytes to that peer's subscription, notification frames to the frame
// listener, offer wake-ups to the offer notification. Writers from any task
// serialise on the `ws_writer` lock. Every bound is in SignalTimings, read on
// the injected WaitClock.
//
// Shared by reference count between the session and its task; thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/platform/runtime/bounded_async_queue.h"
#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"
#include "core/wires/server_signal/signal_frame.h"
#include "core/wires/server_signal/signal_timings.h"
#include "core/wires/server_signal/signal_url.h"

namespace qv::mux {
class MuxLink;
}

namespace qv::wires {

class SignalSocket;

// What the frame listener receives of a notification frame.
struct SignalFrameEvent {
  std::string t;
  std::string account;
  std::string from_account;
  std::string offer_id;
  std::string status;
  std::optional<std::vector<std::string>> online_devices;
  bool online = false;

  friend bool operator==(const SignalFrameEvent&, const SignalFrameEvent&) = default;
};

// The event a notification frame hands the frame listener: offer settlements,
// friend requests, acceptances, presence and removals, account key changes
// and device presence; nothing for any other frame.
std::optional<SignalFrameEvent> listener_event_of(Frame frame);

// One item of a peer subscription: the bytes of one `deliver` frame from that
// peer, or word that the server could not reach it.
struct RelayDelivery {
  enum class Kind : std::uint8_t { Bytes, PeerOffline };
  Kind kind = Kind::Bytes;
  crypto::Bytes bytes;
};

using RelayDeliveryQueue = BoundedAsyncQueue<RelayDelivery>;
using SignalFrameEventQueue = BoundedAsyncQueue<SignalFrameEvent>;

struct SignalClientOptions {
  SignalTimings timings;
  // Null: the system clocks.
  const WaitClock* clock = nullptr;
  // A uniform 32-bit number for the backoff's jitter; nullopt when the source
  // failed (the sleep is then the whole backoff). Empty: the secure random source.
  std::function<std::optional<std::uint32_t>()> random;
};

// The bytes a device signs to register: label, authority, zero byte, nonce.
crypto::Bytes ws_register_message(std::string_view authority, crypto::ByteView nonce);
Frame register_proof_frame(std::string sig);

class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  struct PeerSubscription {
    std::uint64_t generation = 0;
    std::shared_ptr<RelayDeliveryQueue> queue;
  };

  // Checks the URL, registers once, and on success starts the re-registration
  // task on `ex` and returns the client. A failed first attempt leaves no
  // client and no task behind.
  static boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>> connect(
      boost::asio::any_io_executor ex, std::string signal_url, std::string device_id,
      crypto::ByteView signing_seed, SignalClientOptions options = {});

  ~SignalClient();
  SignalClient(const SignalClient&) = delete;
  SignalClient& operator=(const SignalClient&) = delete;

  // Stopped for good: every wait of the client ends, the connection is
  // dropped, and the task ends by itself. Returns at once.
  void stop();
  // Waits up to `bound` for the task to end, and with it the client's hold
  // on its connection: a runtime that ends first never lets the task finish,
  // and the connection then outlives the runtime whose state its own end
  // reaches. True once the task has ended. Never on a runtime thread.
  bool wait_ended(std::chrono::milliseconds bound) const {
    return task_ended_.wait_for(bound) == std::future_status::ready;
  }
  bool is_stopped() const { return stopped_.load(); }
  bool is_registered() const { return registered_.load(); }
  const std::string& signal_url() const { return url_; }
  const std::string& device_id() const { return device_id_; }
  const SignalTimings& timings() const { return options_.timings; }
  const WaitClock& clock() const { return *options_.clock; }

  // Relays `bytes` to device `to` in one `send` frame. Protocol "signal frame
  // {n} exceeds {cap} byte cap" for a frame over the cap (before any lock);
  // Transport "signal: not connected" while no registered connection is
  // installed; the write's own failures.
  boost::asio::awaitable<Status> send_to_peer(std::string_view to, crypto::ByteView bytes);

  // Tells the server whose presence to push; never fails.
  boost::asio::awaitable<void> send_friend_presence_sub();
  void set_friend_accounts(std::vector<std::string> accounts);

  // A new subscription for relayed bytes from `peer`, replacing (and ending)
  // an older one. At most subscription_queue_max deliveries wait in it; one
  // more ends it with a warning.
  PeerSubscription subscribe_peer(const std::string& peer);
  // Removes the subscription of `peer` when it is still the one of
  // `generation` (a newer one stays).
  void unsubscribe_peer(const std::string& peer, std::uint64_t generation);
  std::size_t peer_subscription_count() const;

  // The relay link of each peer device, held weakly: the link's listener and
  // anchors keep it. Taken before "signal peers lock", never the other way.
  using RelayLinks = std::unordered_map<std::string, std::weak_ptr<mux::MuxLink>>;
  NamedMutex<RelayLinks>& relay_links() { return relay_links_; }

  // The session's listener of notification frames (nullptr: none).
  void set_frame_listener(std::shared_ptr<SignalFrameEventQueue> listener);
  // The last device_presence event that came while no listener was set.
  std::optional<SignalFrameEvent> take_presence_latch();
  // Woken by offer and mailbox notifications and by every loss.
  void set_offer_notify(std::shared_ptr<platform::Watch<std::uint64_t>> notify);

  // The registrations made so far (the first one included); for the
  // session's own checks and tests.
  std::uint64_t registrations() const { return registrations_.load(); }

  // Internal: the constructor is public for make_shared alone.
  struct Private {};
  SignalClient(Private, std::string url, SignalDialTarget target, std::string device_id, crypto::ByteView seed,
               SignalClientOptions options);

 private:
  struct Registered;
  boost::asio::awaitable<Result<Registered>> connect_or_skip();
  boost::asio::awaitable<Result<Registered>> signal_dial_and_register();
  boost::asio::awaitable<Result<Registered>> dial_and_register_unbounded();
  boost::asio::awaitable<Status> wait_stopped();
  boost::asio::awaitable<Status> write_with_deadline(SignalSocket& socket, std::string text);
  boost::asio::awaitable<Status> write_frame(SignalSocket& socket, const Frame& frame);
  boost::asio::awaitable<Result<Frame>> read_signal_message(SignalSocket& socket);
  boost::asio::awaitable<void> install(std::shared_ptr<SignalSocket> socket);
  boost::asio::awaitable<void> signal_reregister_loop(std::shared_ptr<SignalSocket> first);
  boost::asio::awaitable<void> signal_reader_loop(std::shared_ptr<SignalSocket> socket);
  boost::asio::awaitable<void> read_frames(std::shared_ptr<SignalSocket> socket,
                                           std::shared_ptr<std::atomic<std::uint64_t>> last_activity);
  boost::asio::awaitable<void> keepalive(std::shared_ptr<SignalSocket> socket,
                                         std::shared_ptr<std::atomic<std::uint64_t>> last_activity);
  boost::asio::awaitable<bool> backoff_wait(std::chrono::milliseconds& backoff);
  void dispatch(Frame frame);
  void on_registration_lost();
  void wake_offer_notify();
  std::chrono::milliseconds jittered(std::chrono::milliseconds backoff) const;

  const std::string url_;
  const SignalDialTarget target_;
  const std::string device_id_;
  const crypto::SecretBytes signing_seed_;
  const crypto::Ed25519PublicKey public_key_;
  const SignalClientOptions options_;

  AsyncMutex ws_writer_mutex_;
  std::shared_ptr<SignalSocket> ws_writer_;  // guarded by ws_writer_mutex_
  NamedMutex<std::weak_ptr<SignalSocket>> current_socket_{"signal socket lock"};
  NamedMutex<RelayLinks> relay_links_{"signal links lock"};
  NamedMutex<std::unordered_map<std::string, PeerSubscription>> peer_subscriptions_{"signal peers lock"};
  std::atomic<std::uint64_t> subscription_generation_{0};
  NamedMutex<std::vector<std::string>> friend_accounts_{"friend accounts lock"};
  NamedMutex<std::shared_ptr<SignalFrameEventQueue>> frame_listener_{"friend tx lock"};
  NamedMutex<std::optional<SignalFrameEvent>> presence_latch_{"latch lock"};
  NamedMutex<std::shared_ptr<platform::Watch<std::uint64_t>>> offer_notify_{"offer notify lock"};
  platform::Watch<bool> stop_signal_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> registered_{false};
  std::atomic<std::uint64_t> registrations_{0};
  // Set as the re-registration task ends, however it ends (its frame is
  // destroyed with its runtime when it never resumes).
  std::promise<void> task_end_;
  std::shared_future<void> task_ended_ = task_end_.get_future().share();
};

}  // namespace qv::wires
