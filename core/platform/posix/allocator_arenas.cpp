#include "core/platform/posix/allocator_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv::platform {

namespace {

// Sets an allocator parameter once, unless the user already chose it through
// its own environment variable or a glibc tunable naming it.
void set_unless_user_chose(std::once_flag& once, const char* variable, const char* tunable, int parameter, int value) {
  std::call_once(once, [=] {
    if (std::getenv(variable) != nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, tunable) != nullptr) return;
    (void)::mallopt(parameter, value);
  });
}

}  // namespace

void bound_allocator_arenas() {
  static std::once_flag once;
  set_unless_user_chose(once, "MALLOC_ARENA_MAX", "arena_max", M_ARENA_MAX, 1);
}

void fix_allocator_mmap_threshold() {
  static std::once_flag once;
  set_unless_user_chose(once, "MALLOC_MMAP_THRESHOLD_", "mmap_threshold", M_MMAP_THRESHOLD, 128 * 1024);
}

void release_freed_heap() { (void)::malloc_trim(0); }

}  // namespace qv::platform
