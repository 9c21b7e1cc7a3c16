// The data server's TLS: the certified key it presents, replaceable while it
// runs, and the context every connection's handshake is set up from.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/transports/lan/server_runtime_internal.h"

namespace qv::lan {

namespace {

// Takes the oldest error on this thread's OpenSSL queue and drops the rest, so leftovers don't
// surface in a later message.
std::string srv_ssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// --- TLS identity -----------------------------------------------------------

CertifiedKey::~CertifiedKey() {
  if (cert != nullptr) X509_free(cert);
  if (key != nullptr) EVP_PKEY_free(key);
}

Result<std::shared_ptr<CertifiedKey>> build_server_tls_identity(crypto::ByteView cert_der, crypto::ByteView key_der) {
  // srv_ssl_error() reports the oldest entry, so errors left by earlier calls on this thread must
  // go first.
  ERR_clear_error();
  auto ck = std::make_shared<CertifiedKey>();
  const unsigned char* kp = key_der.data();
  // d2i moves kp past what it parsed, which is how trailing bytes are caught below. ck owns each
  // object once parsed, so an early return frees it.
  ck->key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_der.size()));
  if (ck->key == nullptr || kp != key_der.data() + key_der.size()) {
    ERR_clear_error();
    return fail(ErrorKind::Keystore, "invalid TLS private key DER: unknown or invalid key format");
  }
  const unsigned char* cp = cert_der.data();
  ck->cert = d2i_X509(nullptr, &cp, static_cast<long>(cert_der.size()));
  if (ck->cert == nullptr) return fail(ErrorKind::Keystore, "build server TLS config: " + srv_ssl_error());
  if (X509_check_private_key(ck->cert, ck->key) != 1) {
    return fail(ErrorKind::Keystore, "build server TLS config: " + srv_ssl_error());
  }
  auto fp = crypto::sha256_digest(cert_der);
  ck->fingerprint = crypto::hex_lower(fp);
  return ck;
}

// The reference copied under the lock keeps its key alive for the caller even if replace() drops
// it a moment later.
std::shared_ptr<CertifiedKey> SwappableCert::current() const {
  std::shared_lock lock(mutex_);
  return current_;
}

void SwappableCert::replace(std::shared_ptr<CertifiedKey> next) {
  std::unique_lock lock(mutex_);
  current_ = std::move(next);
}

namespace {

// Every handshake presents whatever certified key is current when it starts.
int srv_cert_cb(SSL* ssl, void* arg) {
  auto* swap = static_cast<SwappableCert*>(arg);
  auto ck = swap->current();
  // With no key set yet, returning 0 fails the handshake.
  if (!ck) return 0;
  // ssl takes its own references to the certificate and key, so ck may go on return.
  if (SSL_use_certificate(ssl, ck->cert) != 1) return 0;
  if (SSL_use_PrivateKey(ssl, ck->key) != 1) return 0;
  return 1;
}

}  // namespace

// The context keeps only the address of cert, which must outlive every handshake made from it.
void srv_configure_tls(asio::ssl::context& tls, SwappableCert& cert) {
  SSL_CTX* ctx = tls.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Under SSL_OP_NO_TICKET alone, TLS 1.3 would still send stateful tickets.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_cert_cb(ctx, srv_cert_cb, &cert);
}

}  // namespace qv::lan
