// How many heaps the C library's allocator keeps for the process's threads.
//
// By default glibc gives threads that allocate at the same moment heaps of
// their own, up to eight per core, and each heap keeps what was freed in it
// for reuse. The core runs a few dozen threads (runtime workers, the block
// pipelines' workers, blocking sections) that each touch the allocator now
// and then, so a long send left every one of them a heap of its own holding
// megabytes no other thread could reuse: a receiver of 10,000 small files
// peaked at about 83 MiB where 53 MiB were enough. The hot paths of a transfer
// allocate almost nothing (blocks live in the pipelines' buffers), so one
// shared heap costs no measurable speed.
#pragma once

namespace qv::platform {

// Bounds the process to one allocator heap, once, before the core starts its
// threads; a bound the user set (MALLOC_ARENA_MAX, or arena_max in
// GLIBC_TUNABLES) is left as it is. Thread-safe; later calls do nothing.
void bound_allocator_arenas();

}  // namespace qv::platform
