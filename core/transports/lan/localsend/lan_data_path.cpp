/*
 * Turns a base URL and a certificate fingerprint into pinned TLS connections, sends a transfer's
 * prepare and upload requests over them, and maps the receiver's answers to typed results.
 * Requests whose body is in memory go through http_exchange_body, which repeats exchange_once
 * while the receiver is busy; streamed bodies go through upload_stream, which has no busy retry
 * but can watch for a silent carrier. Both paths take the slot's lock, move the idle connection
 * out of the slot, and dial through lan_data_connect when there is none to reuse. A connection
 * goes back only after an answer that leaves it usable, so an early return or a failure drops it.
 */
#include "core/transports/lan/localsend/lan_data_path.h"
#include "core/domain/crypto/lower_hex.h"

#include <algorithm>
#include <array>
#include <mutex>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/strict_json.h"
#include "core/domain/utf8.h"
#include "core/obs/log.h"
#include "core/platform/net_bind/net_binder.h"
#include "core/platform/net_bind/pinned_connect.h"
#include "core/platform/net_bind/with_pin_target.h"
#include "core/platform/peer_wifi/awdl_dial_tokens.h"
#include "core/platform/runtime/async_mutex.h"
#include "core/platform/runtime/timeout.h"
#include "core/transports/lan/lan_tls_stream.h"
#include "core/transports/lan/localsend/prepare_request_internal.h"
#include "core/transports/lan/silent_lan_watch.h"
#include "core/transports/lan/tcp_stream_internal.h"

namespace qv::lan {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using ports::DataPlaneError;
using ports::DataResult;
using ports::data_fail;

// ---- base URL, fingerprints, tokens -----------------------------------

DataResult<BaseUrl> parse_base_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return data_fail(DataPlaneError::transport("base_url must be https://"));
  std::string_view auth = url.substr(kScheme.size());
  // Without a slash find returns npos, and substr then keeps the whole rest.
  auth = auth.substr(0, auth.find('/'));
  const auto colon = auth.rfind(':');
  if (colon == std::string_view::npos) return BaseUrl{std::string(auth), kDefaultDataPort};
  std::string_view port = auth.substr(colon + 1);
  // One leading plus is dropped: "+443" gives 443, while "++443" fails the digit test below.
  if (port.starts_with('+')) port.remove_prefix(1);
  // At most five digits keeps the sum below at 99999 or less, well inside 32 bits, so the range
  // can be tested afterwards. Leading zeros count towards the five: "00443" passes, "000443" does
  // not.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return data_fail(DataPlaneError::transport("bad port"));
  }
  std::uint32_t value = 0;
  for (char c : port) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  // Catches 65536 to 99999, which the cast to 16 bits would otherwise wrap into a different port.
  if (value > 65535) return data_fail(DataPlaneError::transport("bad port"));
  return BaseUrl{std::string(auth.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

namespace {

bool is_hex_digit_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Changes only A to Z and ignores the locale, which is all that comparing hexadecimal text needs.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Asked twice for a connection: by lan_data_connect before it dials, and by the verify callback
// during the handshake. The 64 digits are the 32 bytes of a SHA-256 digest.
bool is_pinnable_fingerprint(std::string_view fp) {
  return fp.size() == 64 && std::all_of(fp.begin(), fp.end(), is_hex_digit_char) &&
         !std::all_of(fp.begin(), fp.end(), [](char c) { return c == '0'; });
}

// Checked both when a prepare reply is decoded and before an upload is sent, because upload_target
// puts the token into the query string without escaping it.
bool is_upload_token(std::string_view token) {
  return crypto::is_lower_hex(token, 32);
}

// ---- reply mapping ----------------------------------------------------

namespace {

// The body is the peer's bytes and ends up in error texts, so it is first made valid UTF-8.
std::string body_text(const LanReply& r) {
  return to_valid_utf8(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
}

// The "error" code of a refusal body, when it is such a JSON object.
std::optional<std::string> refusal_code(const LanReply& r) {
  // A body that is not JSON, not an object, or has no string under "error" gives no code, and the
  // callers then fall through to their general HTTP error. {"error":"engine"} gives "engine".
  auto j = parse_strict_json(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
  if (!j || !j->is_object()) return std::nullopt;
  const auto it = j->find("error");
  if (it == j->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The first check that fails decides the error text, and nothing decoded so far is returned.
// Fields other than the three read here are ignored, and an empty `tokens` object is accepted.
DataResult<ports::PrepareUploadReply> decode_prepare_reply(const LanReply& r) {
  auto fail_decode = [](std::string why) { return data_fail(DataPlaneError::transport("decode resp: " + why)); };
  auto j = parse_strict_json(std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size()));
  if (!j) return fail_decode(j.error());
  if (!j->is_object()) return fail_decode("expected an object");
  const auto sid = j->find("session_id");
  if (sid == j->end()) return fail_decode("missing field `session_id`");
  if (!sid->is_string()) return fail_decode("`session_id` is not a string");
  const auto tokens = j->find("tokens");
  if (tokens == j->end()) return fail_decode("missing field `tokens`");
  if (!tokens->is_object()) return fail_decode("`tokens` is not an object");
  ports::PrepareUploadReply out;
  for (const auto& [file_id, token] : tokens->items()) {
    if (!token.is_string()) return fail_decode("a token is not a string");
    if (!is_upload_token(token.get_ref<const std::string&>())) return fail_decode("bad upload token");
    out.tokens.emplace(file_id, token.get<std::string>());
  }
  // Optional: when the field is absent the reply keeps its default, but a value of the wrong type
  // fails the whole decode.
  if (const auto us = j->find("upload_stream"); us != j->end()) {
    if (!us->is_boolean()) return fail_decode("`upload_stream` is not a boolean");
    out.upload_stream = us->get<bool>();
  }
  // The id has to decode and also be exactly 32 characters, that is 16 bytes. The decode writes
  // straight into `out`, which is discarded when either test fails.
  if (!crypto::hex_decode_into(sid->get_ref<const std::string&>(), out.session_id) ||
      sid->get_ref<const std::string&>().size() != 32) {
    return data_fail(DataPlaneError::transport("bad session id in response"));
  }
  return out;
}

// A receiver that could not store the file, with the code it refused with.
DataPlaneError peer_could_not_save(std::string_view code) {
  return DataPlaneError::transport(fmt::format("peer could not save: {}", code));
}

}  // namespace

// A code counts only together with its status: "engine" under 403, or an unknown code under 400,
// ends in the last line as an HTTP error that carries the body. A 503 does not get this far from
// prepare_with_body, since http_exchange_body has already turned it into a failure.
DataResult<ports::PrepareUploadReply> map_prepare_reply(const LanReply& r) {
  using K = DataPlaneError::Kind;
  if (r.status == 200) return decode_prepare_reply(r);
  const auto code = refusal_code(r);
  if (r.status == 400 && code) {
    if (*code == "engine") return data_fail(peer_could_not_save("engine"));
    if (*code == "merkle-mismatch" || *code == "bad-merkle" || *code == "bad-block-hash" || *code == "bad-sha256") {
      return data_fail(DataPlaneError::of(K::MerkleRootMismatch));
    }
  }
  if (r.status == 403 && code && *code == "eph-mismatch") return data_fail(DataPlaneError::of(K::SessionPubKeyMismatch));
  return data_fail(DataPlaneError::http(r.status, body_text(r)));
}

// An empty result means "not busy", and the caller goes on to map the reply itself.
std::optional<DataPlaneError> busy_refusal(const LanReply& r) {
  if (r.status != 503) return std::nullopt;
  return DataPlaneError::transport(fmt::format("receiver busy: HTTP 503: {}", body_text(r)));
}

// The offset only fills in the error; it is not compared with anything in the reply. Every 403
// counts as a refused token without a look at the body, and the boundary refusal is found by
// searching the raw text, so that body need not be JSON.
DataResult<bool> map_upload_status(const LanReply& r, std::uint64_t offset_sent) {
  if (r.status == 200) return true;
  if (r.status == 403) return data_fail(DataPlaneError::of(DataPlaneError::Kind::InvalidToken));
  const std::string text = body_text(r);
  if (r.status == 400 && text.find("non-boundary-offset") != std::string::npos) {
    return data_fail(DataPlaneError::non_boundary_offset(offset_sent));
  }
  // The receiver could not store the blocks (its disk is full, say): nothing
  // wrong with them, and its own verdict on the file follows on the control
  // line.
  if (r.status == 500 && refusal_code(r) == "ingest-io") {
    return data_fail(peer_could_not_save("ingest-io"));
  }
  return data_fail(DataPlaneError::http(r.status, text));
}

// ---- the pinned TLS connection ------------------------------------------

namespace {

// The order of signature schemes the client offers.
constexpr const char* kLanClientSigalgs =
    "ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:ed25519:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha512:rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512";

// The certificate check: the leaf's DER SHA-256 must equal the pin. The chain,
// the name and the dates play no part.
struct PinnedVerifier {
  std::string expected_fp;
  std::string refusal;  // why the last check refused, for the handshake's failure text
};

// Runs inside the handshake in place of the library's own certificate verification; 1 accepts, 0
// refuses. Each refusal also leaves its reason in the verifier, because the handshake's error code
// alone would not tell a pin mismatch from other TLS failures.
int pinned_verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* v = static_cast<PinnedVerifier*>(arg);
  if (!is_pinnable_fingerprint(v->expected_fp)) {
    v->refusal = "unpinned data connection";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // Borrowed from the store context, so it must not be freed here.
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (!leaf || X509_digest(leaf, EVP_sha256(), md.data(), &len) != 1 || len != 32) {
    v->refusal = "TLS pin mismatch";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  // The digest is written in lowercase and the pin is lowered to match, so a fingerprint announced
  // as "AB12..." equals a digest of "ab12...".
  if (crypto::hex_lower(crypto::ByteView(md.data(), len)) != ascii_lower(v->expected_fp)) {
    v->refusal = "TLS pin mismatch";
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

// The context keeps the verifier's address, not a copy. The verifier must therefore outlive the
// context and must not move, which is why both are members of one heap-allocated connection.
ssl::context lan_client_tls_context(PinnedVerifier& verifier) {
  ssl::context ctx(ssl::context::tls_client);
  SSL_CTX* raw = ctx.native_handle();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(raw, TLS1_3_VERSION);
  // Together with the option below this turns session resumption off. A resumed handshake carries
  // no certificate, so the pin check would have nothing to examine; this way each connection makes
  // a full handshake.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
  SSL_CTX_set1_sigalgs_list(raw, kLanClientSigalgs);
  // Peer verification has to be on for a 0 from the callback to abort the client's handshake; with
  // it off, the handshake would continue despite the refusal.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(raw, &pinned_verify_callback, &verifier);
  return ctx;
}

}  // namespace

namespace {

// The order of the members matters. The TLS stream uses the socket and the context, and the
// context points at the verifier, so each is declared after what it depends on and destroyed
// before it.
class LanTlsConnection final : public LanConnection {
 public:
  // `fp` is copied into the base and only then moved into the verifier; bases are initialised
  // before members, so the copy still sees the full text.
  LanTlsConnection(std::unique_ptr<DialedStream> tcp_stream, std::string host, std::uint16_t port, std::string fp)
      : LanConnection(std::move(host), port, fp),
        tcp_(std::move(tcp_stream)),
        verifier_{std::move(fp), {}},
        ctx_(lan_client_tls_context(verifier_)),
        tls_(tcp_->state().sock, ctx_.native_handle()) {}
  LanTlsStream& tls() { return tls_; }
  PinnedVerifier& verifier() { return verifier_; }

  // Zero bytes means the end of the stream, not an error. Only a read that brought data reports
  // movement, so an ended stream does not look alive to a silence watch.
  asio::awaitable<ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto [ec, n] = co_await tls_.read_some(into);
    // A peer that ends TCP without a close notification still ended the stream.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) co_return std::size_t{0};
    if (ec) co_return std::unexpected(io_error_of(ec));
    if (n > 0) note_moved();
    co_return n;
  }
  asio::awaitable<ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    auto [ec, n] = co_await tls_.write_some_held(from);
    if (ec) co_return std::unexpected(io_error_of(ec));
    if (n > 0) note_moved();
    co_return n;
  }
  asio::awaitable<ports::IoStatus> flush() override {
    if (auto ec = co_await tls_.flush()) co_return std::unexpected(io_error_of(ec));
    co_return ports::IoStatus{};
  }
  // The TLS close notification goes first because it needs the TCP write half still open. Its
  // outcome is ignored; the TCP shutdown supplies the result.
  asio::awaitable<ports::IoStatus> shutdown_send() override {
    (void)co_await tls_.shutdown();
    co_return co_await tcp_->shutdown_send();
  }
  std::optional<ports::SocketAddr> peer_addr() const override { return tcp_->peer_addr(); }
  std::optional<ports::SocketAddr> local_addr() const override { return tcp_->local_addr(); }
  asio::any_io_executor executor() const override { return tcp_->executor(); }
  bool peer_answered_within(std::chrono::milliseconds bound) const override {
    return tcp_->peer_answered_within(bound);
  }

 protected:
  void apply_silence_probe(std::optional<std::chrono::milliseconds> bound) override { tcp_->probe_silence(bound); }

 private:
  std::unique_ptr<DialedStream> tcp_;  // outlives the TLS stream over its socket
  PinnedVerifier verifier_;            // the context's callback points here
  ssl::context ctx_;
  LanTlsStream tls_;
};

// The TCP connect under the path's pin flag; the descriptor is the pin record
// when the binder pins sockets for this connect.
asio::awaitable<Result<std::unique_ptr<DialedStream>>> lan_tcp_connect(std::string host, std::uint16_t port) {
  auto sock = co_await platform::pinned_connect(std::move(host), port);
  if (!sock) co_return std::unexpected(std::move(sock.error()));
  std::optional<int> pin;
  // The descriptor is read here because the next line moves the socket away.
  if (platform::net_binder_pin_state() != platform::kPinStateUnpinned) pin = sock->native_handle();
  co_return make_dialed_stream(std::move(*sock), pin);
}

asio::awaitable<Result<std::unique_ptr<DialedStream>>> lan_tcp_connect_with(std::optional<bool> bind_preference,
                                                                            std::string host, std::uint16_t port) {
  // Without a preference the dial runs under whatever pin target is already in force. Otherwise
  // true selects the peer group and false Wi-Fi, for this connect only.
  if (!bind_preference) co_return co_await lan_tcp_connect(std::move(host), port);
  const auto target = *bind_preference ? platform::PinTarget::PeerGroup : platform::PinTarget::Wifi;
  co_return co_await platform::with_pin_target(target, lan_tcp_connect(std::move(host), port));
}

}  // namespace

// The steps are ordered so that a bad pin or URL fails before any dialling, then TCP, then an
// optional dial token, then TLS. `path` is held by reference across all the waits, so the caller
// must keep it alive until the result is there.
asio::awaitable<DataResult<std::unique_ptr<LanConnection>>> lan_data_connect(const LanDataPath& path) {
  if (!is_pinnable_fingerprint(path.tls_cert_fp())) {
    co_return data_fail(DataPlaneError::pin_failed("no signed control-plane tlsCertFp (unpinned data connection)"));
  }
  auto url = parse_base_url(path.base_url());
  if (!url) co_return std::unexpected(std::move(url.error()));
  const auto& t = path.timeouts();
  // Two layers of result: an empty outer one means the time ran out, an error in the inner one
  // means the connect itself failed.
  auto connected = co_await with_timeout(t.connect, lan_tcp_connect_with(path.bind_preference(), url->host, url->port));
  if (!connected) {
    co_return data_fail(DataPlaneError::transport(fmt::format("connect: {}:{} did not answer within {}s", url->host,
                                                              url->port, bound_seconds_text(t.connect))));
  }
  if (!*connected) co_return data_fail(DataPlaneError::transport(fmt::format("connect: {}", connected->error().text)));
  auto tcp_stream = std::move(**connected);
  if (auto peer = tcp_stream->peer_addr()) {
    // When the peer's address calls for a token, it is written on the bare TCP stream. It has to
    // precede the first TLS byte, so this step cannot move below the handshake.
    if (auto token = platform::awdl_dial_token_check(*peer)) {
      auto w = co_await platform::awdl_loopback_write(*tcp_stream, *token);
      if (!w) co_return data_fail(DataPlaneError::transport(fmt::format("connect: dial token: {}", w.error().text)));
    }
  }
  tcp_stream->set_no_delay();
  auto conn = std::make_unique<LanTlsConnection>(std::move(tcp_stream), url->host, url->port, path.tls_cert_fp());
  // The name sent is a fixed constant rather than the URL's host, and the pin check does not look
  // at it. It travels in the first handshake message, so it must be set before the handshake
  // starts. The library keeps its own copy, so the temporary string may go.
  if (!SSL_set_tlsext_host_name(conn->tls().native_handle(), std::string(kDataServerName).c_str())) {
    co_return data_fail(DataPlaneError::transport("server name: the TLS library refused the name"));
  }
  // A failed handshake ends as an error, not as a value holding one: the bound
  // takes a value that comes after its cancel as a handshake that got done.
  auto handshake = [](LanTlsConnection& c, boost::system::error_code& failed) -> asio::awaitable<Status> {
    failed = co_await c.tls().handshake(LanTlsStream::Role::Client);
    if (failed) co_return fail(ErrorKind::Transport, failed.message());
    co_return Status{};
  };
  boost::system::error_code failed;
  auto done = co_await with_timeout(t.tls_handshake, handshake(*conn, failed));
  // Running out of time is reported as a transport failure, unlike a handshake that ends in an
  // error, which becomes a pin failure below.
  if (!done) {
    co_return data_fail(DataPlaneError::transport(fmt::format("connect: {}:{} did not complete the TLS handshake within {}s",
                                                              url->host, url->port, bound_seconds_text(t.tls_handshake))));
  }
  if (const auto ec = failed; ec) {
    std::string why;
    // The verifier's reason comes first, since it is more exact than the error code a refused
    // certificate produces.
    if (!conn->verifier().refusal.empty()) {
      why = "invalid peer certificate: " + conn->verifier().refusal;
    } else if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
      why = "tls handshake eof";
    } else {
      why = ec.message();
    }
    co_return data_fail(DataPlaneError::pin_failed(fmt::format("TLS pin/handshake: {}", why)));
  }
  if (!*done) co_return data_fail(DataPlaneError::transport(fmt::format("connect: {}", done->error().text)));
  co_return std::unique_ptr<LanConnection>(std::move(conn));
}

void LanConnection::note_moved() {
  if (watch_) watch_->moved();
}

void LanConnection::probe_silence(std::optional<std::chrono::milliseconds> bound) {
  // `probe_` starts empty, so a new connection asked for no probing leaves its socket untouched. A
  // reused one that was probing and is now given an empty bound does pass the change on.
  if (bound == probe_) return;
  probe_ = bound;
  apply_silence_probe(bound);
}

// ---- the path -----------------------------------------------------------

struct LanDataPath::Slot {
  // Held across network waits, hence an asynchronous lock. The gate has a mutex of its own because
  // watch_lan_silence is an ordinary function that cannot await, and it should not have to wait
  // for a running upload.
  AsyncMutex lock;
  std::unique_ptr<LanConnection> idle;  // guarded by lock
  std::mutex gate_mu;
  std::function<bool()> peer_heard_elsewhere;  // guarded by gate_mu

  // Returns a copy, so the callback is run outside the mutex and may take its time or call back
  // into the path.
  std::function<bool()> gate() {
    std::lock_guard l(gate_mu);
    return peer_heard_elsewhere;
  }
};

// Takes effect with the next stream; one already past its start goes on with the copy it took.
void LanDataPath::watch_lan_silence(std::function<bool()> peer_heard_elsewhere) {
  std::lock_guard l(slot_->gate_mu);
  slot_->peer_heard_elsewhere = std::move(peer_heard_elsewhere);
}

LanDataPath::LanDataPath(std::string tls_cert_fp, std::string base_url, std::optional<bool> bind_preference,
                         LanTimeouts timeouts)
    : tls_cert_fp_(std::move(tls_cert_fp)),
      base_url_(std::move(base_url)),
      bind_preference_(bind_preference),
      timeouts_(timeouts),
      slot_(std::make_shared<Slot>()) {}

LanDataPath::~LanDataPath() = default;

std::shared_ptr<LanDataPath> new_lan_data_path(std::string tls_cert_fp, std::string base_url, LanTimeouts timeouts) {
  return std::make_shared<LanDataPath>(std::move(tls_cert_fp), std::move(base_url), std::nullopt, timeouts);
}

asio::awaitable<DataResult<LanReply>> LanDataPath::exchange_once(const std::string& method, const std::string& path,
                                                                 const crypto::Bytes& body) {
  auto url = parse_base_url(base_url_);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Declared before the guard so that it is destroyed after it: the lock must still exist when the
  // guard releases it.
  auto slot = slot_;
  auto guard = co_await slot->lock.lock();
  // From here the slot is empty, and each way out that does not refill it drops the connection.
  auto idle = std::move(slot->idle);
  if (idle && !idle->matches(*url, tls_cert_fp_)) idle.reset();
  if (idle) {
    // Any failure on the reused connection leads to a second send on a fresh one. That is possible
    // because the body is in memory and only referred to, so it can be written again from the
    // start.
    auto r = co_await write_lan_request_buffered(*idle, method, path, body, timeouts_.stall);
    if (r) {
      // A busy receiver closes the connection after its answer.
      if (r->status != 503) slot->idle = std::move(idle);
      co_return r;
    }
    idle.reset();  // a connection the receiver closed meanwhile: once more on a fresh one
  }
  auto fresh = co_await lan_data_connect(*this);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto r = co_await write_lan_request_buffered(**fresh, method, path, body, timeouts_.stall);
  if (!r) co_return r;
  // Other refusals, a 403 for example, keep the connection, unlike in upload_stream, where only a
  // 200 does.
  if (r->status != 503) slot->idle = std::move(*fresh);
  co_return r;
}

// The arguments are taken by value so that they live in the coroutine frame; exchange_once only
// refers to them, once per try.
asio::awaitable<DataResult<LanReply>> LanDataPath::http_exchange_body(std::string method, std::string path,
                                                                      crypto::Bytes body) {
  // A receiver over its connection caps makes room as the connections that
  // hold it end: tried again after each wait, failed only once they are spent.
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(timeouts_.busy_retry_total.count(), 0));
  // At least 1 ms, because a wait of 0 would stay 0 when doubled, `waited` would never grow and a
  // busy receiver would be asked without end.
  std::uint64_t next = static_cast<std::uint64_t>(std::max<std::int64_t>(timeouts_.busy_retry_first.count(), 1));
  std::uint64_t waited = 0;
  for (std::uint32_t tried = 1;; ++tried) {
    auto r = co_await exchange_once(method, path, body);
    if (!r) co_return r;
    auto busy = busy_refusal(*r);
    if (!busy) co_return r;
    // With a first wait of 500 ms and a total of 2000 ms the waits are 500, 1000 and then 500, the
    // last one cut to what remains. The fourth busy answer finds 2000 waited and becomes the
    // failure. A total of 0 means a single try.
    if (waited >= total) co_return data_fail(std::move(*busy));
    const std::uint64_t wait = std::min(next, total - waited);
    waited += wait;
    // Doubling stops once the wait exceeds the total, which is enough since the wait is capped
    // anyway, and it keeps the number from overflowing.
    next = next > total ? next : next * 2;
    log::debug(kLanTransportLogTarget, "the receiver is busy — trying the request again after a wait",
               {{"try", tried}, {"wait_ms", wait}});
    const WaitClock& clock = timeouts_.clock ? *timeouts_.clock : system_wait_clock();
    // The slot's lock is not held during the sleep, as exchange_once released it on return, so
    // other tasks on this path can send meanwhile.
    co_await clock.sleep_until(clock.mono_ms() + wait);
  }
}

namespace {

// Nothing is percent-encoded: the ids are written as hex, the offset as decimal digits, and
// callers must have passed the token through is_upload_token.
std::string upload_target(std::string_view route, const ports::SessionId& session, const ports::FileId& file,
                          std::string_view token, std::uint64_t offset) {
  return fmt::format("{}/{}?sessionId={}&fileId={}&token={}&offset={}", kApiBase, route, crypto::hex_lower(session),
                     crypto::hex_lower(file), token, offset);
}

}  // namespace

// Not a coroutine: the file list is encoded before the call returns, so the
// awaitable owns only the body text.
asio::awaitable<DataResult<ports::PrepareUploadReply>> LanDataPath::prepare_upload(
    ports::SessionId session, ports::SessionPubKey session_pub_key, std::vector<transfer::FileMeta> files) {
  return prepare_with_body(encode_prepare_upload_body(session, session_pub_key, files));
}

// Takes the encoding as a result because prepare_upload is no coroutine and has no way to
// co_return its failure; it surfaces here once awaited.
asio::awaitable<DataResult<ports::PrepareUploadReply>> LanDataPath::prepare_with_body(Result<std::string> body) {
  if (!body) co_return data_fail(DataPlaneError::transport(fmt::format("encode: {}", body.error().text)));
  auto reply = co_await http_exchange_body("POST", fmt::format("{}/prepare-upload", kApiBase),
                                           crypto::Bytes(body->begin(), body->end()));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return map_prepare_reply(*reply);
}

asio::awaitable<DataResult<bool>> LanDataPath::upload(ports::SessionId session, ports::FileId file, std::string token,
                                                      std::uint64_t offset, crypto::Bytes body) {
  if (!is_upload_token(token)) co_return data_fail(DataPlaneError::transport("bad upload token"));
  auto reply = co_await http_exchange_body("POST", upload_target("upload", session, file, token, offset), std::move(body));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return map_upload_status(*reply, offset);
}

asio::awaitable<DataResult<bool>> LanDataPath::upload_stream(ports::SessionId session, ports::FileId file,
                                                             std::string token, std::uint64_t offset,
                                                             std::uint64_t declared_len,
                                                             std::shared_ptr<ports::BodySource> body) {
  if (!is_upload_token(token)) co_return data_fail(DataPlaneError::transport("bad upload token"));
  auto url = parse_base_url(base_url_);
  if (!url) co_return std::unexpected(std::move(url.error()));
  const std::string target = upload_target("upload-stream", session, file, token, offset);
  auto slot = slot_;
  // Held for the whole stream, so other requests on this path wait until the upload ends.
  auto guard = co_await slot->lock.lock();
  // While another wire proves the peer alive, a stream that goes silent has
  // lost its carrier: the stall bound would hold the send for a minute.
  const auto gate = slot->gate();
  const auto bound = timeouts_.silent_carrier;
  // The captures live in the lambda object, not in the coroutine it starts, so it must be a named
  // local that outlasts both awaits below.
  auto send_on = [&](LanConnection& conn) -> asio::awaitable<std::expected<LanReply, LanStreamFailure>> {
    using namespace boost::asio::experimental::awaitable_operators;
    // Watched only while the other wire answers as the stream begins: the
    // watch costs each stream a timer, and a small file's is over at once.
    const bool watched = gate && gate();
    // Set for unwatched streams too: a reused connection may still carry the probing of an earlier
    // watched stream, and the empty bound switches it off.
    conn.probe_silence(watched ? std::optional(bound) : std::nullopt);
    if (!watched) co_return co_await write_lan_request(conn, target, declared_len, *body, timeouts_.stall);
    auto probe = [&conn, bound] { return conn.peer_answered_within(bound); };
    auto watch = std::make_shared<SilentLanWatch>(timeouts_.clock ? *timeouts_.clock : system_wait_clock(), bound,
                                                  gate, probe);
    conn.watch_silence(watch);
    // Whichever side finishes first cancels the other. Index 0 holds the outcome of the write,
    // index 1 means the watch saw silence.
    auto won = co_await (write_lan_request(conn, target, declared_len, *body, timeouts_.stall) || watch->until_silent());
    // Detached before the connection can return to the slot, so later traffic does not report to a
    // watch that is over.
    conn.watch_silence(nullptr);
    auto stalled = [&] {
      return std::unexpected(LanStreamFailure{
          DataPlaneError::transport(fmt::format("data stream stalled: no byte moved within {}s while the peer answers "
                                                "on another wire",
                                                bound_seconds_text(bound))),
          false});
    };
    if (won.index() == 1) co_return stalled();
    auto& wrote = std::get<0>(won);
    // The kernel's user timeout on this socket is the same silence seen
    // from below: it may end the write ("Connection timed out") before the
    // watch looks. It is the stall it is, not a broken carrier.
    if (!wrote && wrote.error().error.text.ends_with("timed out")) co_return stalled();
    co_return std::move(wrote);
  };
  auto idle = std::move(slot->idle);
  if (idle && !idle->matches(*url, tls_cert_fp_)) idle.reset();
  if (idle) {
    auto r = co_await send_on(*idle);
    if (r) {
      // Returned before the slot is refilled, so the connection of a busy receiver is dropped.
      // There is no wait and retry here, unlike for bodies held in memory.
      if (auto busy = busy_refusal(*r)) co_return data_fail(std::move(*busy));
      if (r->status == 200) slot->idle = std::move(idle);
      co_return map_upload_status(*r, offset);
    }
    idle.reset();
    // Sent again only when nothing of the body can have been taken.
    if (!r.error().retry) co_return std::unexpected(std::move(r.error().error));
  }
  auto fresh = co_await lan_data_connect(*this);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  auto r = co_await send_on(**fresh);
  if (!r) co_return std::unexpected(std::move(r.error().error));
  if (auto busy = busy_refusal(*r)) co_return data_fail(std::move(*busy));
  // The receiver ends the connection after any answer to a stream but
  // success; a later stream sent on it would go nowhere.
  if (r->status == 200) slot->idle = std::move(*fresh);
  co_return map_upload_status(*r, offset);
}

asio::awaitable<void> LanDataPath::close() {
  auto slot = slot_;
  // Waits for a running exchange to finish rather than cutting it off.
  auto guard = co_await slot->lock.lock();
  // Moved into a local, so the connection is destroyed on return even if the shutdown fails or
  // runs out of time, and the next request dials afresh.
  auto idle = std::move(slot->idle);
  if (!idle) co_return;
  (void)co_await with_timeout(timeouts_.close, idle->shutdown_send());
}

}  // namespace qv::lan
