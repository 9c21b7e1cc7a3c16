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

// Fixes the size from which the allocator maps a block of its own (and gives
// it back to the system when freed) at 128 KiB, once; a threshold the user
// set (MALLOC_MMAP_THRESHOLD_, or mmap_threshold in GLIBC_TUNABLES) is left
// as it is. Left to itself, glibc raises that threshold to the size of every
// mapped block freed, up to 32 MiB: after the core reads a transfer history
// of a few megabytes, the blocks of that size and below came from the heap
// from then on, and what was freed of them stayed resident (a send of one
// large file from a device with 10,000 history records peaked at 70 to
// 82 MiB where 65 MiB were enough). The pipelines keep their block buffers
// for the whole transfer, so a mapping per buffer costs no measurable speed.
// Thread-safe; later calls do nothing.
void fix_allocator_mmap_threshold();

// Hands the pages of freed heap blocks back to the system (what the
// allocator keeps for reuse stays resident until then). Thread-safe; takes
// the allocator's lock for as long as it walks the heap.
void release_freed_heap();

}  // namespace qv::platform
