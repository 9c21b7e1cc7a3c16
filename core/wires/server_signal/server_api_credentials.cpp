/*
 * Signs and sends the TURN credential requests: the mint of a per-transfer credential, the read of
 * the shared one and the release. A mint answered with 404 or 405 goes on to shared_fallback,
 * which looks in the process-wide credential cache before it asks the server. The object's own
 * fields stay as create() set them, so that cache is the state its calls share. The awaitable
 * forms run the blocking ones through run_blocking and hold a reference to the object meanwhile.
 */
#include "core/wires/server_signal/server_api_credentials.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/canonical_json.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/request_contract.h"
#include "core/obs/log.h"
#include "core/platform/http/http_client_pool.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/wires/server_api/server_api_names.h"
#include "core/wires/server_api/signed_body.h"
#include "core/wires/server_api/signed_headers.h"
#include "core/wires/server_signal/server_signal_names.h"
#include "core/wires/server_signal/turn_credential_cache.h"

namespace qv::wires {
namespace {

using Kind = RelayMintOutcome::Kind;

constexpr std::size_t kMaxCredentialIdLen = 128;

RelayMintOutcome outcome(Kind kind, std::optional<TurnCredential> credential = std::nullopt) {
  return RelayMintOutcome{kind, std::move(credential)};
}

// "error"."code" of a reply body when it is a JSON text, else "".
std::string error_code_of(std::string_view body) {
  // With exceptions turned off, a text that is not JSON parses to a discarded value, which is no
  // object, so an empty or HTML body gives "". {"error":{"code":"not_found"}} gives "not_found",
  // and {"error":"x"} gives "".
  const auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_object()) return {};
  const auto error = parsed.find("error");
  if (error == parsed.end() || !error->is_object()) return {};
  const auto code = error->find("code");
  return code != error->end() && code->is_string() ? code->get<std::string>() : std::string();
}

// A status of 0 means that no complete reply came. The code is then a local text, as it is for a
// credential that does not decode; otherwise it is the server's own error code.
RelayMintOutcome refused(std::uint16_t status, std::string_view code) {
  log::info(kWebrtcLogTarget, "relay mint refused \xE2\x80\x94 this negotiation runs direct-only",
            {{"status", static_cast<int>(status)}, {"code", code}});
  return outcome(Kind::Refused);
}

// The signed headers of method M, path P, time T and body digest D, with
// X-Device-Pubkey for a device without an account.
void sign_into_headers(platform::HttpRequest& req, const ServerApiCredentials::Fields& f,
                               std::string_view method, std::string_view path, std::int64_t ts,
                               std::string_view digest) {
  // The contract names the device id exactly when X-Device-Pubkey is added below; both follow from
  // account_id being empty and must change together.
  const std::string& contract_account = f.account_id ? *f.account_id : f.device_id;
  const std::string contract = request_contract_with_body(contract_account, method, path, ts, digest);
  const std::string sig = crypto::ed25519_sign_b64(crypto::as_bytes(contract), f.signing_seed.key());
  add_signed_headers(req, f.device_id, ts, sig);
  if (!f.account_id) {
    req.headers.push_back({std::string(kHeaderDevicePubkey), crypto::base64_encode(f.device_public)});
  }
}

}  // namespace

std::string transfer_key_text(const TransferKey& key) { return crypto::hex_lower(key); }

bool is_valid_relay_credential_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxCredentialIdLen) return false;
  for (char c : id) {
    // The ranges are spelled out so that the locale has no say. They leave out "/", ".", "?" and
    // "%", so an accepted id stays one path segment and needs no escaping in the release's URL.
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::shared_ptr<ServerApiCredentials> ServerApiCredentials::create(Fields fields, const Clock& clock,
                                                                   HttpClientSource client_source) {
  if (!client_source) client_source = &platform::pooled_http_client;
  // The constructor is private, which rules out make_shared. Shared ownership is required, since
  // the awaitable forms call shared_from_this.
  return std::shared_ptr<ServerApiCredentials>(
      new ServerApiCredentials(std::move(fields), clock, std::move(client_source)));
}

std::int64_t ServerApiCredentials::now_secs() const { return static_cast<std::int64_t>(clock_.unix_ms() / 1000); }

RelayMintOutcome ServerApiCredentials::mint_blocking(const TransferKey& transfer, std::uint64_t bytes) const {
  auto client = client_source_();
  if (!client) {
    log::warn(kWebrtcLogTarget, "relay mint: no http client", {{"err", format_qv_error(client.error())}});
    return outcome(Kind::Refused);
  }
  // Read once, so that the signature and the timestamp sent with it agree; the shared fallback
  // signs with the same value.
  const std::int64_t ts = now_secs();
  const std::string path(kTurnCredentialsPath);
  nlohmann::json body = {{"bytes", bytes}, {"transfer", transfer_key_text(transfer)}};

  platform::HttpRequest req;
  req.method = "POST";
  req.url = fields_.api_base_url + path;
  if (fields_.account_id) {
    body = sign_request_body(std::move(body), BodySigner{*fields_.account_id, fields_.device_id, fields_.signing_seed.key()},
                             "POST", path, ts);
  } else {
    // The digest is taken over the canonical form of the body, and the canonical form is also what
    // is sent below. A member added to the body between the two would break the signature.
    sign_into_headers(req, fields_, "POST", path, ts, canonical_body_sha256_hex(body));
  }
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = canonical_json(body);

  auto reply = (*client)->send(req);
  if (!reply) {
    const char* stage = reply.error().kind == platform::HttpFailureKind::Request ? "turn creds request: "
                                                                                 : "turn creds body: ";
    return refused(0, stage + reply.error().text);
  }
  const std::uint16_t status = reply->status;
  if (reply->is_success()) {
    auto credential = decode_turn_credential(reply->body);
    if (!credential) return refused(status, "decode: " + credential.error());
    return outcome(Kind::Minted, std::move(*credential));
  }
  // Tested before the error code is read: for these two statuses the body plays no part. Any other
  // 4xx goes on to the checks below.
  if (status == 404 || status == 405) return shared_fallback(**client, ts);
  const std::string code = error_code_of(reply->body);
  // Both the status and the code must match; a 429 with another code, or with an unreadable body,
  // counts as Refused.
  if (status == 429 && code == "quota_bandwidth") return outcome(Kind::OverQuota);
  return refused(status, code);
}

RelayMintOutcome ServerApiCredentials::shared_fallback(const platform::HttpClient& client, std::int64_t ts) const {
  TurnCredentialCache& cache = process_turn_credential_cache();
  // A fresh cached credential saves the request altogether. The clock is read again here, since
  // the mint attempt took time.
  if (auto cached = cache.fresh(static_cast<std::uint64_t>(now_secs()))) return outcome(Kind::Shared, std::move(cached));

  const std::string path(kTurnCredentialsPath);
  platform::HttpRequest req;
  req.method = "GET";
  req.url = fields_.api_base_url + path;
  sign_into_headers(req, fields_, "GET", path, ts, "");
  auto reply = client.send(req);
  // Failures from here on still give Shared, without a credential and without a log line, so
  // callers must check that one is present.
  if (!reply || !reply->is_success()) return outcome(Kind::Shared);
  auto credential = decode_turn_credential(reply->body);
  if (!credential) return outcome(Kind::Shared);
  cache.store(*credential, static_cast<std::uint64_t>(now_secs()));
  return outcome(Kind::Shared, std::move(*credential));
}

Status ServerApiCredentials::release_blocking(std::string_view transfer) const {
  auto warn = [](const QvError& e) {
    log::warn(kWebrtcLogTarget, "relay release failed \xE2\x80\x94 the hold ends at its credential's expiry",
              {{"err", format_qv_error(e)}});
    return fail(e);
  };
  // Checked first because the id goes unescaped into both the URL and the signed path.
  if (!is_valid_relay_credential_id(transfer)) {
    return warn(QvError(ErrorKind::InvalidArgument,
                        "turn release: credential id must be 1 to 128 of A-Z, a-z, 0-9, \"_\" or \"-\""));
  }
  auto client = client_source_();
  if (!client) return fail(std::move(client.error()));

  const std::string path = std::string(kTurnCredentialsPath) + "/" + std::string(transfer);
  platform::HttpRequest req;
  req.method = "DELETE";
  req.url = fields_.api_base_url + path;
  sign_into_headers(req, fields_, "DELETE", path, now_secs(), "");
  auto reply = (*client)->send(req);
  if (!reply) return warn(QvError(ErrorKind::Transport, std::move(reply.error().text)));
  if (!reply->is_success()) {
    return warn(QvError(ErrorKind::Transport, fmt::format("turn release http {}", reply->status)));
  }
  return {};
}

boost::asio::awaitable<RelayMintOutcome> ServerApiCredentials::mint_relay_credential(TransferKey transfer,
                                                                                     std::uint64_t bytes) {
  // Holds the object until the blocking call returns. The lambda may capture by reference because
  // the coroutine's frame, with its arguments, lives that long too.
  auto self = shared_from_this();
  co_return run_blocking([&] { return self->mint_blocking(transfer, bytes); });
}

boost::asio::awaitable<Status> ServerApiCredentials::release_relay_credential(std::string transfer) {
  auto self = shared_from_this();
  co_return run_blocking([&] { return self->release_blocking(transfer); });
}

}  // namespace qv::wires
