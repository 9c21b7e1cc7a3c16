// The certless session hello over a BLE link: a paired device opens a send
// with a "session-hello" that names the ephemeral key its pairing
// authenticated; this device checks it field by field, refuses replays, ties
// it to the pairing record, checks the offered files, asks for consent unless
// the sender is one of this account's own devices, and answers with a signed
// "session-ack".
//
// Thread-safe (the replay cache has its own lock).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/capped_ordered_map.h"
#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/clocks.h"
#include "core/wires/control/control_message.h"

namespace qv::ble {

inline constexpr std::size_t kMaxOfferedFiles = 4096;
inline constexpr std::size_t kMaxOfferedFileNameBytes = 255;
inline constexpr std::size_t kMaxOfferedBlockHashes = 1'048'576;
inline constexpr std::uint64_t kHelloReplayWindowMs = 300'000;
inline constexpr std::size_t kHelloReplayCap = 4096;

// Protocol "too many offered files", "file name too long", "too many block
// hashes".
Status check_offered_files_caps(const std::optional<std::vector<wires::NearbyFileDesc>>& files);

// A paired peer as the hello sees it: its device key, the ephemeral key its
// pairing authenticated, the TLS fingerprint the pairing pinned.
struct HelloPeer {
  crypto::Ed25519PublicKey device_pub{};
  crypto::ByteArray<32> eph_pub{};
  crypto::ByteArray<32> tls_fp{};
};

struct CheckedHello {
  crypto::ByteArray<16> session_id{};
  std::string peer_device_id;  // lowercase hex SHA-256 of its device key
};

// The field checks, the record match, the signature and the pin. When no
// record matches, `unpaired` is set (the caller answers "unknown-peer").
Result<CheckedHello> check_certless_hello(const wires::SessionHello& m, std::span<const HelloPeer> peers, bool& unpaired);

// Session ids seen within the replay window, at most kHelloReplayCap.
class HelloReplayCache {
 public:
  // True when the id was seen within the window; otherwise records it.
  bool seen_or_record(const crypto::ByteArray<16>& id, std::uint64_t now_ms);

 private:
  NamedMutex<CappedOrderedMap<std::uint64_t>> seen_{"session-hello replay lock", kHelloReplayCap};
};

// What answering a hello needs of the core.
struct SessionHelloPorts {
  std::function<std::vector<HelloPeer>()> paired_peers;
  // The device is one of this account's own.
  std::function<bool(std::string_view device_id)> own_device;
  // The user's answer to the consent card; null: nobody registered one.
  std::function<boost::asio::awaitable<Result<bool>>(std::string peer_device_id, wires::SessionHello hello)> consent;
  // Records the compat level the hello announced (none: 0) for the peer.
  std::function<void(std::string_view device_id, std::optional<std::uint32_t> compat)> note_peer_compat;
  // This device's signing seed and TLS fingerprint, for the answer.
  std::function<Result<std::pair<crypto::SecretBytes, crypto::ByteArray<32>>>()> signer;
};

class SessionHelloService {
 public:
  SessionHelloService(SessionHelloPorts ports, const Clock& clock) : ports_(std::move(ports)), clock_(clock) {}

  // `reply` writes one message back on the link the hello came on. Errors:
  // Protocol "bad session id", "same-account session-hello over BLE is
  // deferred (Plan 3b)", "session-hello replay: session_id already seen (C.1
  // replay cache)", "bad eph_pub in nearby hello", "bad tlsCertFp in nearby
  // hello", "bad eph_sig in nearby hello", "certless session-hello from an
  // unpaired peer (no completed pairing record)" (after an "unknown-peer"),
  // the file caps, "no incoming Nearby consent listener registered (BLE
  // session-hello)"; VerificationFailed "session-hello eph_sig verification
  // failed"; CertInvalid "hello tls_cert_fp != pairing-pinned fp (B-N.8)".
  boost::asio::awaitable<Status> on_session_hello(wires::SessionHello hello,
                                                  std::function<Status(const wires::ControlMessage&)> reply);
  // The session-id replay cache the hellos share with the link's other
  // session-opening lines (a friend's dial): true when `id` was not seen
  // within the window, and it is recorded now; false for a replay.
  bool replay_window_check(const crypto::ByteArray<16>& id) { return !replay_.seen_or_record(id, clock_.mono_ms()); }

 private:
  SessionHelloPorts ports_;
  const Clock& clock_;
  HelloReplayCache replay_;
};

}  // namespace qv::ble
