// ServerApiCredentials: the relay credential client. It holds what this
// device signs its TURN credential requests with (the API base URL, its device
// id, its account id when it has one, its Ed25519 key) and mints and releases
// per-transfer TURN credentials on the account server over the pooled HTTP
// client.
//
// Immutable once built and shared by reference count; the signing seed is
// wiped when the last holder lets go. The blocking calls may run on several
// threads at once; the awaitables run them through qv::run_blocking, so the
// core runtime's workers keep turning meanwhile.
//
// Signing: a device with an account body-signs the mint ("device_id", "ts",
// "sig") and header-signs the shared-credential read and the release; a
// device without one header-signs every request, over its device id as the
// contract's account, with the mint body's digest in the mint's contract, and
// adds X-Device-Pubkey so the server can check it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/platform/clocks.h"
#include "core/platform/http/http_client.h"
#include "core/wires/server_signal/relay_minter.h"

namespace qv::wires {

// A credential id that may go into a release's path: 1 to 128 of A-Z, a-z,
// 0-9, "_" and "-". (A transfer key text always is one.)
bool is_valid_relay_credential_id(std::string_view id);

class ServerApiCredentials final : public RelayMinter, public std::enable_shared_from_this<ServerApiCredentials> {
 public:
  struct Fields {
    std::string api_base_url;  // checked, without a trailing "/"
    std::string device_id;     // 64 lower-case hex: SHA-256 of device_public
    std::optional<std::string> account_id;
    crypto::Ed25519PublicKey device_public{};
    crypto::SecretBytes signing_seed;  // 32 bytes
  };

  // Where each request takes its HTTP client; empty: the pool's shared one
  // (pooled_http_client). Tests pass their own.
  using HttpClientSource = std::function<Result<std::shared_ptr<platform::HttpClient>>()>;

  // `clock` stamps the requests and ages the shared credential; it must
  // outlive the object (the default lives for the whole process).
  static std::shared_ptr<ServerApiCredentials> create(Fields fields, const Clock& clock = system_clock(),
                                                      HttpClientSource client_source = {});

  const std::string& api_base_url() const { return fields_.api_base_url; }
  const std::string& device_id() const { return fields_.device_id; }
  const std::optional<std::string>& account_id() const { return fields_.account_id; }

  // Blocking forms; see RelayMinter. Mint: POST /api/v1/turn/credentials
  // {"bytes", "transfer"}. 2xx with a valid credential: Minted. 404 or 405: the
  // shared form (a cached credential still within its lifetime, else GET of
  // the same path; Shared, with or without a credential). 429 with code
  // "quota_bandwidth": OverQuota. Anything else, or no HTTP client: Refused,
  // logged (info "relay mint refused — this negotiation runs direct-only" with
  // status and code; warn "relay mint: no http client" with err).
  RelayMintOutcome mint_blocking(const TransferKey& transfer, std::uint64_t bytes) const;

  // DELETE /api/v1/turn/credentials/{transfer}. InvalidArgument, before
  // anything is sent, for an id is_valid_relay_credential_id refuses;
  // Transport "turn release http {status}" for a status outside 200 to 299, or
  // the request's failure. Those are logged as the warning "relay release
  // failed — the hold ends at its credential's expiry" (err); without an HTTP
  // client the pool's error comes back unlogged. Never retried: the server lets
  // the credential lapse at its expiry.
  Status release_blocking(std::string_view transfer) const;

  boost::asio::awaitable<RelayMintOutcome> mint_relay_credential(TransferKey transfer, std::uint64_t bytes) override;
  boost::asio::awaitable<Status> release_relay_credential(std::string transfer) override;
  bool has_account_id() const override { return fields_.account_id.has_value(); }

 private:
  ServerApiCredentials(Fields fields, const Clock& clock, HttpClientSource client_source)
      : fields_(std::move(fields)), clock_(clock), client_source_(std::move(client_source)) {}

  std::int64_t now_secs() const;
  RelayMintOutcome shared_fallback(const platform::HttpClient& client, std::int64_t ts) const;

  const Fields fields_;
  const Clock& clock_;
  const HttpClientSource client_source_;
};

}  // namespace qv::wires
