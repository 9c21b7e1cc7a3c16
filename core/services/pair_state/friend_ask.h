// The nearby friend ask: two people whose devices are paired over BLE become
// friends without typing handles. One device sends a "friend-ask" with its
// user's handle, account id and device certificate; the other shows it to
// its user; an "accept" makes the friendship on the account server, a
// "decline" ends it. This is the engine side: the incoming handling with its
// proof check, and the outgoing ask and answer.
//
// Incoming asks run on the core's blocking pool (they make blocking server
// calls), at most one per peer at a time: a second while one is handled is
// dropped, so a flooding peer holds one pool thread at most. Every drop logs
// "dropping friend-ask" with `device` and `why`.
//
// Thread-safe; no lock is held across a server, host or listener call.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/services/pair_state/pair_state_engine.h"
#include "core/wires/control/control_message.h"

namespace qv::pair_state {

// The account server calls an ask needs. Blocking; called from the pool.
class FriendServerPort {
 public:
  virtual ~FriendServerPort() = default;
  // The account id a handle names.
  virtual Result<std::string> resolve_handle_on_server(std::string_view handle) = 0;
  virtual Status answer_friend_request(std::string_view account_id, bool accept) = 0;
  virtual Status request_friendship(std::string_view account_or_handle) = 0;
  // The account's key chain leads to `account_pub`.
  virtual bool verify_account_key_chain(std::string_view account_id, const crypto::Ed25519PublicKey& account_pub) = 0;
};

// This device's side of an ask.
struct OwnAskFields {
  std::string handle;
  std::string account_id;
  std::string proof;  // this device's certificate as an envelope
  crypto::Ed25519PublicKey device_key{};  // the key the proof must certify
};

// The texts the front end shows for an ask or answer that ends here.
inline constexpr std::string_view kNoUsernameText = "username required: claim a username before adding a friend";
inline constexpr std::string_view kAlreadyFriendsText = "already friends: this device's account is already a friend";
inline constexpr std::string_view kOwnKeyChangedText =
    "add friend: this account's key has changed, so nearby devices cannot check it yet";
inline constexpr std::string_view kNoOpenAskText = "add friend: no friend request from this device is waiting";
// PeerNotReachable with the first 8 characters of the device id.
std::string not_reachable_nearby_text(std::string_view device_id);

// What the friend ask asks of the core.
class FriendAskHost {
 public:
  virtual ~FriendAskHost() = default;
  // The 16-byte binding token of the peer's BLE link; none: no pairing record.
  virtual std::optional<BindingToken> peer_binding(std::string_view peer) = 0;
  // This device's fields: NoAccount without an account, InvalidArgument
  // kNoUsernameText without a user name.
  virtual Result<OwnAskFields> own_ask_fields() = 0;
  // The account is this device's own, already a friend, or blocked.
  virtual bool account_is_ours_friend_or_blocked(std::string_view account_id) = 0;
  // The peer device belongs to an account that is a friend here already.
  virtual bool peer_is_friends_device(std::string_view peer) = 0;
  // Sends over the peer's BLE link (dialing it when down); whether it went out.
  virtual bool send_friend_ask(std::string_view peer, const wires::FriendAsk& msg) = 0;
};

// What the front end hears ("onNearbyFriendAsk", "onNearbyFriendAnswer").
class NearbyFriendListener {
 public:
  virtual ~NearbyFriendListener() = default;
  virtual void on_ask(const std::string& device_id, const std::string& handle) = 0;
  // "friends", "declined", "no-account", "failed".
  virtual void on_answer(const std::string& device_id, const std::string& outcome) = 0;
};

// Runs one job on the blocking pool.
using BlockingRunner = std::function<void(std::function<void()> job)>;
// Runs one job once `delay_ms` passed on the core's clock (off the caller's thread).
using DelayedRunner = std::function<void(std::uint64_t delay_ms, std::function<void()> job)>;

// The checks of an ask's proof, in order: "proof malformed", "proof key is
// not the account's", "proof signature invalid", "proof certifies another
// device". Success gives nothing.
std::optional<std::string> check_friend_ask_proof(FriendServerPort& server, std::string_view proof,
                                                  std::string_view account_id,
                                                  const crypto::Ed25519PublicKey& expected_device_key);

class FriendAskService : public std::enable_shared_from_this<FriendAskService> {
 public:
  // `after` times the expiry of a delivered ask; empty: an ask never expires
  // here (its answer window still bounds what may answer it).
  FriendAskService(std::shared_ptr<PairStateEngine> engine, std::shared_ptr<FriendAskHost> host,
                   std::shared_ptr<FriendServerPort> server, BlockingRunner pool, DelayedRunner after = {});

  void set_listener(std::shared_ptr<NearbyFriendListener> listener);

  // An incoming ask from `peer`, whose BLE link authenticated `device_key`.
  // Returns at once; the work runs on the pool, and not at all once the
  // service is gone.
  void handle_friend_ask(const std::string& peer, const crypto::Ed25519PublicKey& device_key, wires::FriendAsk ask);

  // The front end's ask to a paired peer, refused in this order:
  // UnknownDevice (the device id) without a pairing, InvalidArgument
  // kAlreadyFriendsText, the own fields' errors, InvalidArgument
  // kOwnKeyChangedText when this device's own proof would not pass the
  // peer's check, PeerNotReachable not_reachable_nearby_text when the ask
  // was not delivered (the ask is withdrawn then). A delivered ask no answer
  // claimed within the answer window is reported "declined". Blocks on the
  // server and the radio.
  Status ask_nearby_friend(const std::string& peer);
  // The user's answer to the peer's open ask, which counts only when it came
  // over the peer's current binding within the answer window: otherwise
  // InvalidArgument kNoOpenAskText. A decline succeeds whether or not its
  // line went out. An accept needs the own fields (their errors), then asks
  // the server for the friendship by the asker's handle (its error leaves
  // the ask open to answer again); the accept line that follows may fail to
  // go out, which is logged: the server request stands.
  Status answer_nearby_friend(const std::string& peer, bool accept);

  // How many asks are being handled now.
  std::size_t asks_in_flight() const;

 private:
  void process(const std::string& peer, const crypto::Ed25519PublicKey& device_key, const wires::FriendAsk& ask);
  void drop(std::string_view peer, std::string_view why) const;
  void report_answer(const std::string& peer, const std::string& outcome);

  std::shared_ptr<PairStateEngine> engine_;
  std::shared_ptr<FriendAskHost> host_;
  std::shared_ptr<FriendServerPort> server_;
  BlockingRunner pool_;
  DelayedRunner after_;
  NamedMutex<std::shared_ptr<NearbyFriendListener>> listener_{"friend ask listener lock"};
  NamedMutex<std::set<std::string, std::less<>>> in_flight_{"friend ask slots lock"};
};

}  // namespace qv::pair_state
