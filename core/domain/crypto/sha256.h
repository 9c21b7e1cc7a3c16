// SHA-256 through OpenSSL's EVP layer, which uses the CPU's SHA extensions
// where present (the data path hashes every file block with it).
#pragma once

#include "core/domain/crypto/bytes.h"

struct evp_md_ctx_st;

namespace qv::crypto {

// The digest of `data`. Never fails (an OpenSSL fault here ends the process).
// Thread-safe.
Sha256Digest sha256_digest(ByteView data);

// Streaming digest over a context that is kept and reused, so hashing many
// blocks allocates once. finish() returns the digest and leaves the object
// ready for the next message. Move-only; one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(ByteView data);
  Sha256Digest finish();
  // Drops whatever was fed since the last finish().
  void reset();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace qv::crypto
