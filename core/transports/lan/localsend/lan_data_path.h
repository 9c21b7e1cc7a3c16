// LanDataPath: the sender's side of the LAN data plane, a DataPath over HTTPS
// to the receiver's data server at the base URL it announced on the control
// plane. Every connection is pinned: the server is trusted only when the
// SHA-256 of the certificate it presents equals the fingerprint the receiver
// announced on the signed control plane; the client never talks unpinned.
//
// The path keeps one idle connection between requests, so a rung's pin check,
// a transfer's prepare and its uploads share one TLS handshake while nothing
// fails. One exchange runs at a time per path (an asynchronous lock held for
// the whole exchange, a fresh connect and a retry included); any number of
// tasks may share the path. The path survives every failure; the connection a
// failure happened on is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/data_rung.h"
#include "core/transports/lan/http/lan_client_framing.h"
#include "core/transports/lan/lan_names.h"

namespace qv::lan {

class SilentLanWatch;

// The host (brackets of an IPv6 literal kept) and port of a base URL.
struct BaseUrl {
  std::string host;
  std::uint16_t port = kDefaultDataPort;
  friend bool operator==(const BaseUrl&, const BaseUrl&) = default;
};

// "https://" then host[:port]; what follows the authority is ignored. The
// authority is split at its last ":". Transport "base_url must be https://" or
// "bad port".
ports::DataResult<BaseUrl> parse_base_url(std::string_view url);

// 64 hexadecimal digits of either case, not all "0".
bool is_pinnable_fingerprint(std::string_view fp);

// An upload token as this client sends it: 32 lowercase hexadecimal digits.
// Tokens enter the request line, so nothing else is accepted from a receiver.
bool is_upload_token(std::string_view token);

// The answer to a prepare request: 200 decoded (Transport "decode resp: {}",
// "decode resp: bad upload token", "bad session id in response"); 400
// "engine" → Transport "peer could not save: engine"; 400 "merkle-mismatch",
// "bad-merkle", "bad-block-hash" or "bad-sha256" (a description the receiver
// found inconsistent) → MerkleRootMismatch; 403 "eph-mismatch" →
// SessionPubKeyMismatch; any other status or code → Http.
ports::DataResult<ports::PrepareUploadReply> map_prepare_reply(const LanReply& reply);

// A receiver over its connection caps, or without room for a body, answers
// 503: Transport "receiver busy: HTTP 503: {body}", which the sender treats as
// any connection it could not make, never as a certificate that failed.
std::optional<ports::DataPlaneError> busy_refusal(const LanReply& reply);

// The answer to an upload: 200 → true; 403 → InvalidToken; 400 whose body
// holds "non-boundary-offset" → NonBoundaryOffset(offset); 500 "ingest-io"
// (the receiver could not store the blocks) → Transport "peer could not
// save: ingest-io"; else Http.
ports::DataResult<bool> map_upload_status(const LanReply& reply, std::uint64_t offset_sent);

// One pinned TLS client connection over a DialedStream, keyed by the host,
// port and fingerprint it was made for. Closing it releases the stream's pin
// record.
class LanConnection : public ports::RawStream {
 public:
  bool matches(const BaseUrl& url, std::string_view fp) const {
    return url.host == host_ && url.port == port_ && fp == fp_;
  }
  // Told of every byte the connection moves while set; none: nobody.
  void watch_silence(std::shared_ptr<SilentLanWatch> watch) { watch_ = std::move(watch); }
  // The socket's own probing of a silent peer (DialedStream::probe_silence),
  // changed only when `bound` differs from what is in force.
  void probe_silence(std::optional<std::chrono::milliseconds> bound);
  // The peer's TCP answered within `bound` (DialedStream::peer_answered_within).
  virtual bool peer_answered_within(std::chrono::milliseconds bound) const { (void)bound; return false; }

 protected:
  LanConnection(std::string host, std::uint16_t port, std::string fp)
      : host_(std::move(host)), port_(port), fp_(std::move(fp)) {}
  void note_moved();
  virtual void apply_silence_probe(std::optional<std::chrono::milliseconds> bound) { (void)bound; }

 private:
  std::string host_;
  std::uint16_t port_;
  std::string fp_;
  std::shared_ptr<SilentLanWatch> watch_;
  std::optional<std::chrono::milliseconds> probe_;
};

class LanDataPath final : public ports::DataPath {
 public:
  // `bind_preference`: when set, the pin flag in force while this path
  // connects (true: dial on the peer group's network).
  LanDataPath(std::string tls_cert_fp, std::string base_url, std::optional<bool> bind_preference = std::nullopt,
              LanTimeouts timeouts = {});
  ~LanDataPath() override;

  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_upload(
      ports::SessionId session, ports::SessionPubKey session_pub_key, std::vector<transfer::FileMeta> files) override;
  // Refuses a token that is not 32 lowercase hex digits before connecting
  // (Transport "bad upload token").
  boost::asio::awaitable<ports::DataResult<bool>> upload(ports::SessionId session, ports::FileId file,
                                                         std::string token, std::uint64_t offset,
                                                         crypto::Bytes body) override;
  boost::asio::awaitable<ports::DataResult<bool>> upload_stream(ports::SessionId session, ports::FileId file,
                                                                std::string token, std::uint64_t offset,
                                                                std::uint64_t declared_len,
                                                                std::shared_ptr<ports::BodySource> body) override;
  bool can_stream() const override { return true; }
  std::string_view lane() const override { return ports::kLaneLanDirect; }
  // A stream begun while `peer_heard_elsewhere` holds, that then moves no
  // byte for timeouts().silent_carrier while it still holds and whose
  // socket heard nothing from the peer's TCP within that bound either,
  // fails as a stalled one ("data stream stalled: ..."); its socket probes
  // the peer from the same bound (keep-alive, TCP_USER_TIMEOUT).
  void watch_lan_silence(std::function<bool()> peer_heard_elsewhere) override;
  // Sends the TLS close notification on the idle connection, if any, shuts
  // down its write half and drops it. Errors ignored; the path stays usable.
  boost::asio::awaitable<void> close() override;

  // One request with an in-memory body on the idle connection, or a fresh one;
  // a failure on the idle connection is sent once more on a fresh connection.
  // A "busy" answer is tried again after each of timeouts().busy_retry_waits,
  // and is the result only once they are spent.
  boost::asio::awaitable<ports::DataResult<LanReply>> http_exchange_body(std::string method, std::string path,
                                                                         crypto::Bytes body);

  const std::string& tls_cert_fp() const { return tls_cert_fp_; }
  const std::string& base_url() const { return base_url_; }
  std::optional<bool> bind_preference() const { return bind_preference_; }
  const LanTimeouts& timeouts() const { return timeouts_; }

 private:
  boost::asio::awaitable<ports::DataResult<ports::PrepareUploadReply>> prepare_with_body(Result<std::string> body);
  // One try of http_exchange_body; a busy answer comes back as the reply.
  boost::asio::awaitable<ports::DataResult<LanReply>> exchange_once(const std::string& method, const std::string& path,
                                                                    const crypto::Bytes& body);

  struct Slot;
  std::string tls_cert_fp_;
  std::string base_url_;
  std::optional<bool> bind_preference_;
  LanTimeouts timeouts_;
  std::shared_ptr<Slot> slot_;
};

// A path with an empty connection slot and no bind preference.
std::shared_ptr<LanDataPath> new_lan_data_path(std::string tls_cert_fp, std::string base_url, LanTimeouts timeouts = {});

// A new pinned TLS connection for `path`. PinFailed "no signed control-plane
// tlsCertFp (unpinned data connection)" before any network activity when the
// fingerprint is not pinnable; Transport "connect: {}", "connect: {}:{} did
// not answer within {}s", "connect: dial token: {}", "server name: {}",
// "connect: {}:{} did not complete the TLS handshake within {}s"; PinFailed
// "TLS pin/handshake: {}" for any handshake failure.
boost::asio::awaitable<ports::DataResult<std::unique_ptr<LanConnection>>> lan_data_connect(const LanDataPath& path);

}  // namespace qv::lan
