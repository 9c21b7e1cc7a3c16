#include <sodium.h>

#include "core/domain/crypto/sodium_internal.h"
#include "core/obs/fatal.h"

namespace qv::crypto::detail {
namespace {

thread_local bool t_drawing_random = false;

// libsodium calls this instead of abort() on an internal misuse or failure. The
// only one the core can meet in practice is a failing random source.
void on_sodium_misuse() {
  if (t_drawing_random) fatal("OS CSPRNG must be available");
  fatal("libsodium misuse");
}

}  // namespace

void ensure_sodium() {
  static const bool ready = [] {
    sodium_set_misuse_handler(&on_sodium_misuse);
    if (sodium_init() < 0) fatal("OS CSPRNG must be available");
    return true;
  }();
  (void)ready;
}

RandomDrawScope::RandomDrawScope() { t_drawing_random = true; }
RandomDrawScope::~RandomDrawScope() { t_drawing_random = false; }

}  // namespace qv::crypto::detail
