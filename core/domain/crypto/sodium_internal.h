// Private to the crypto wrappers: libsodium must be initialised once before
// any of its calls. Every wrapper calls ensure_sodium() first; after the first
// call it costs one guard check.
#pragma once

namespace qv::crypto::detail {

// Initialises libsodium exactly once, thread-safe. Ends the process when the
// library cannot start (it then has no usable random source).
void ensure_sodium();

// Set while the calling thread draws random bytes, so a libsodium abort in that
// window is reported as the random source failing.
struct RandomDrawScope {
  RandomDrawScope();
  ~RandomDrawScope();
  RandomDrawScope(const RandomDrawScope&) = delete;
  RandomDrawScope& operator=(const RandomDrawScope&) = delete;
};

}  // namespace qv::crypto::detail
