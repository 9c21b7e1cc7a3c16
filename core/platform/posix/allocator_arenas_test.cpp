#include "core/platform/posix/allocator_arenas.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kOwnAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kOwnAllocator = true;
#else
constexpr bool kOwnAllocator = false;
#endif
#else
constexpr bool kOwnAllocator = false;
#endif

// How many blocks the allocator holds mapped of their own.
std::size_t mapped_blocks() { return mallinfo2().hblks; }

TEST(AllocatorMmapThreshold, AfterALargeBlockIsFreedMegabyteBlocksAreStillMappedOfTheirOwn) {
  if (kOwnAllocator) GTEST_SKIP() << "a sanitizer's allocator stands in for glibc's";
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr ||
      (std::getenv("GLIBC_TUNABLES") != nullptr && std::strstr(std::getenv("GLIBC_TUNABLES"), "mmap_threshold")))
    GTEST_SKIP() << "the environment sets the threshold";
  fix_allocator_mmap_threshold();
  // A history's text read and dropped: left to itself glibc would serve every
  // block up to this size from the heap afterwards.
  void* text = std::malloc(6u << 20);
  ASSERT_NE(text, nullptr);
  std::memset(text, 1, 4096);
  std::free(text);
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{4} << 20, std::size_t{256} << 10}) {
    SCOPED_TRACE(size);
    const std::size_t before = mapped_blocks();
    void* block = std::malloc(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(mapped_blocks(), before + 1);
    std::free(block);
    EXPECT_EQ(mapped_blocks(), before);
  }
}

}  // namespace
}  // namespace qv::platform
