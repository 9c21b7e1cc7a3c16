/*
 * Builds a fresh P-256 key and a certificate signed with that same key, then writes both out as
 * DER. Every certificate field and extension is set before X509_sign, because the signature covers
 * them. Each OpenSSL object sits in a unique_ptr, and failures go through check, which ends the
 * process instead of returning a half-built identity.
 */
#include "core/identity/state/self_signed_tls.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "core/domain/crypto/random.h"
#include "core/identity/identity_names.h"
#include "core/obs/fatal.h"

namespace qv::identity {
namespace {

// The free function is a template argument, so the deleter holds no state and needs no function
// pointer at run time.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO_free>>;

void check(bool ok) {
  if (!ok) fatal("self-signed TLS certificate generation failed");
}

// The certificate has no meaningful expiry (it is pinned, not trusted by
// chain): RFC 5280 names 99991231235959Z for that.
constexpr const char* kNotAfter = "99991231235959Z";

bool add_extension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // X509_add_ext stores a copy, so ext still frees its own object; -1 appends at the end.
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

TlsIdentity generate_self_signed_cert() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr);

  X509Ptr cert(X509_new());
  check(cert != nullptr);
  check(X509_set_version(cert.get(), X509_VERSION_3) == 1);

  // A positive random 127-bit serial.
  auto serial_bytes = crypto::random_array<16>();
  // A first byte of 0xff becomes 0x7f. With the top bit clear, the DER integer needs no leading
  // zero byte and fits in 16 bytes.
  serial_bytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serial_bytes.data(), int(serial_bytes.size()), nullptr));
  check(serial && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr);

  // Validity starts a day back, so a peer whose clock runs up to 24 hours behind still accepts the
  // certificate.
  check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 60 * 60) != nullptr);
  check(ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) == 1);

  const std::string host(names::kTlsHostName);
  // This pointer belongs to cert and must not be freed here.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(host.c_str()), -1, -1, 0) == 1);
  // The issuer is a copy of the subject as it stands now, so the common name has to be added
  // first.
  check(X509_set_issuer_name(cert.get(), subject) == 1);
  check(X509_set_pubkey(cert.get(), key.get()) == 1);
  check(add_extension(cert.get(), NID_subject_alt_name, ("DNS:" + host).c_str()));
  check(add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"));
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);

  TlsIdentity out;
  // With a null output i2d only returns the length. The second call writes and moves its pointer
  // to the end, so it gets p rather than the buffer's own pointer.
  const int cert_len = i2d_X509(cert.get(), nullptr);
  check(cert_len > 0);
  out.cert_der.resize(std::size_t(cert_len));
  unsigned char* p = out.cert_der.data();
  check(i2d_X509(cert.get(), &p) == cert_len);

  P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
  check(p8 != nullptr);
  const int key_len = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  check(key_len > 0);
  // The key is encoded straight into the SecretBytes buffer, with no ordinary byte vector in
  // between.
  out.key_der = crypto::SecretBytes(std::size_t(key_len));
  unsigned char* k = out.key_der.mutable_view().data();
  check(i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &k) == key_len);
  return out;
}

}  // namespace qv::identity
