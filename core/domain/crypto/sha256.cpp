/*
 * One SHA-256 algorithm object serves both the one-shot function and the streaming class. A Sha256
 * is initialised on construction and again by finish(), so update() can follow either directly. A
 * moved-from object has a null context: it may be destroyed or assigned to, but feeding, finishing
 * or resetting it ends the process.
 */
#include "core/domain/crypto/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "core/obs/fatal.h"

namespace qv::crypto {
namespace {

// Fetched once: an explicit fetch avoids OpenSSL's per-call provider lookup.
const EVP_MD* sha256_md() {
  // Never freed, so the pointer stays valid for every context that uses it until the process ends.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) fatal("OpenSSL has no SHA-256");
    return m;
  }();
  return md;
}

void check_sha256(int ok) {
  if (ok != 1) fatal("OpenSSL SHA-256 failed");
}

}  // namespace

Sha256Digest sha256_digest(ByteView data) {
  Sha256Digest out;
  unsigned int len = 0;
  check_sha256(EVP_Digest(data.data(), data.size(), out.data(), &len, sha256_md(), nullptr));
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("OpenSSL SHA-256 failed");
  reset();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256& Sha256::operator=(Sha256&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256::update(ByteView data) {
  if (ctx_ == nullptr) fatal("Sha256 used after move");
  // An empty piece cannot change the digest, and its view may hold a null pointer.
  if (!data.empty()) check_sha256(EVP_DigestUpdate(ctx_, data.data(), data.size()));
}

Sha256Digest Sha256::finish() {
  if (ctx_ == nullptr) fatal("Sha256 used after move");
  Sha256Digest out;
  unsigned int len = 0;
  check_sha256(EVP_DigestFinal_ex(ctx_, out.data(), &len));
  reset();
  return out;
}

void Sha256::reset() {
  if (ctx_ == nullptr) fatal("Sha256 used after move");
  check_sha256(EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr));
}

}  // namespace qv::crypto
