#include "core/platform/posix/allocator_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qv::platform {

void bound_allocator_arenas() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "arena_max") != nullptr) return;
    (void)::mallopt(M_ARENA_MAX, 1);
  });
}

void fix_allocator_mmap_threshold() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (tunables != nullptr && std::strstr(tunables, "mmap_threshold") != nullptr) return;
    (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  });
}

}  // namespace qv::platform
