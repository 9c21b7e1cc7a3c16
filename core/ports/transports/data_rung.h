// Data rungs and data paths: how a sender reaches a receiver's data plane,
// whatever carries it (HTTPS to the receiver's LAN data server, or a WebRTC
// data channel through the signalling server).
//
// A DataRung knows one way to reach the receiver and opens a DataPath that
// way; the sender session walks its rungs in order. A DataPath carries the
// three steps of the data-plane API: prepare a session's files, upload a block
// range held in memory, or stream the rest of a file from a BodySource.
//
// Both are shared by reference count between the tasks of one send; their
// asynchronous operations are coroutines on the caller's executor, each
// returning its own awaitable that owns its arguments. Failures are
// DataPlaneError values; to_qv_error turns one into the core's error where a
// data-plane failure leaves the data plane.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::transfer {
struct FileMeta;
}  // namespace qv::transfer

namespace qv::ports {

// The one error of data rungs and data paths.
struct DataPlaneError {
  enum class Kind : std::uint8_t {
    PinFailed,              // no usable fingerprint, or the TLS handshake failed (a wrong certificate included)
    SessionPubKeyMismatch,  // a prepare refused the session's ephemeral key
    MerkleRootMismatch,     // a prepare refused a file's hashes
    NonBoundaryOffset,      // an upload started off a sealed-block boundary
    InvalidToken,           // an upload's session, file or token is unknown
    Http,                   // any other reply status the operation does not accept
    Transport,              // every other failure
  };
  Kind kind = Kind::Transport;
  std::string text;          // PinFailed and Transport: the failure; Http: the reply body
  std::uint64_t offset = 0;  // NonBoundaryOffset: the offset that was sent
  std::uint16_t status = 0;  // Http: the reply status

  static DataPlaneError pin_failed(std::string t) { return {Kind::PinFailed, std::move(t)}; }
  static DataPlaneError transport(std::string t) { return {Kind::Transport, std::move(t)}; }
  static DataPlaneError http(std::uint16_t status, std::string body) { return {Kind::Http, std::move(body), 0, status}; }
  static DataPlaneError non_boundary_offset(std::uint64_t off) { return {Kind::NonBoundaryOffset, {}, off}; }
  static DataPlaneError of(Kind k) { return {k, {}}; }

  friend bool operator==(const DataPlaneError&, const DataPlaneError&) = default;
};

template <class T>
using DataResult = std::expected<T, DataPlaneError>;

inline std::unexpected<DataPlaneError> data_fail(DataPlaneError e) { return std::unexpected(std::move(e)); }

// The variant's name ("PinFailed").
std::string_view data_plane_error_kind_name(DataPlaneError::Kind k);
// The debug text: the variant's name and its payload.
std::string debug_data_plane_error(const DataPlaneError& e);
// PinFailed → CertInvalid (its text); SessionPubKeyMismatch → CertInvalid
// "prepare-upload sessionPubKey != eph_pub"; MerkleRootMismatch →
// VerificationFailed "merkle root mismatch"; NonBoundaryOffset →
// InvalidArgument "offset {} is not a sealed-block boundary"; InvalidToken →
// CertInvalid "invalid upload token"; Http → Protocol "HTTP {status}: {body}";
// Transport → Transport (its text).
QvError to_qv_error(const DataPlaneError& e);

using SessionId = crypto::ByteArray<16>;
using FileId = crypto::ByteArray<16>;
using SessionPubKey = crypto::ByteArray<32>;

// The receiver's answer to a prepare: its session id, one upload token per
// file new to the session (file id text → token), and whether it takes
// streamed uploads.
struct PrepareUploadReply {
  SessionId session_id{};
  std::map<std::string, std::string> tokens;
  bool upload_stream = false;
  friend bool operator==(const PrepareUploadReply&, const PrepareUploadReply&) = default;
};

// Where a streamed upload takes its bytes from. A writer asks for chunks 0,
// 1, 2, ... until the end; a writer that starts again asks for chunk 0 again,
// so a source gives its chunks from the start any number of times.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The chunk with that index, or nullopt at the end of the body. The bytes
  // stay valid until the next call or the source's end.
  virtual boost::asio::awaitable<DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(
      std::uint64_t index) = 0;
};

// The lane texts of the two data paths.
inline constexpr std::string_view kLaneLanDirect = "lan-direct";
inline constexpr std::string_view kLaneServerP2p = "server-p2p";

class DataPath {
 public:
  virtual ~DataPath() = default;
  virtual boost::asio::awaitable<DataResult<PrepareUploadReply>> prepare_upload(
      SessionId session, SessionPubKey session_pub_key, std::vector<transfer::FileMeta> files) = 0;
  // True when the receiver confirmed the data.
  virtual boost::asio::awaitable<DataResult<bool>> upload(SessionId session, FileId file, std::string token,
                                                          std::uint64_t offset, crypto::Bytes body) = 0;
  virtual boost::asio::awaitable<DataResult<bool>> upload_stream(SessionId session, FileId file, std::string token,
                                                                 std::uint64_t offset, std::uint64_t declared_len,
                                                                 std::shared_ptr<BodySource> body) = 0;
  virtual bool can_stream() const = 0;
  // kLaneLanDirect or kLaneServerP2p.
  virtual std::string_view lane() const = 0;
  // Ends the path's connection; never fails. The path stays usable.
  virtual boost::asio::awaitable<void> close() = 0;
  // `peer_heard_elsewhere` answers, at any time and from any thread, whether
  // another wire proves the peer alive; while it does, a LAN path gives up a
  // connection that moved no byte within its silence bound. Paths over
  // other carriers ignore it.
  virtual void watch_lan_silence(std::function<bool()> peer_heard_elsewhere) { (void)peer_heard_elsewhere; }
};

enum class RungClass : std::uint8_t { LanDirect = 0, PeerWifi = 1, ServerP2p = 2 };

// "LanDirect", "PeerWifi", "ServerP2p".
std::string_view rung_class_name(RungClass c);

class DataRung {
 public:
  virtual ~DataRung() = default;
  virtual RungClass rung_class() const = 0;
  // A new data path; several opens may run at once.
  virtual boost::asio::awaitable<DataResult<std::shared_ptr<DataPath>>> open() = 0;
  // Whether opening needs no change of the device's state.
  virtual bool opens_without_device_change() const { return true; }
  // A path rebuilt over a relay. By default there is none: Transport "this
  // {class} rung has no relay", without any network activity.
  virtual boost::asio::awaitable<DataResult<std::shared_ptr<DataPath>>> rebuild_with_relay();
};

}  // namespace qv::ports
