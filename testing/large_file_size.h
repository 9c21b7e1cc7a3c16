// The size of a road's large-file test. The optimised tree sends 1 GiB, the
// size a person's large send has; the sanitizer tree, unoptimised and
// instrumented, sends a sixteenth of it: what it looks for (leaks, undefined
// behaviour, a use after free on the road) shows in 64 MiB, sixteen blocks,
// as well as in 1 GiB. Over the data channel a quarter still took six minutes
// a test there on two cores, where the roads run one at a time, so those two
// tests alone were over a third of that leg.
#pragma once

#include <cstdint>

namespace qv::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedBuild = true;
#else
inline constexpr bool kSanitizedBuild = false;
#endif
#else
inline constexpr bool kSanitizedBuild = false;
#endif

inline constexpr std::uint64_t kLargeFileBytes = kSanitizedBuild ? std::uint64_t{64} << 20 : std::uint64_t{1} << 30;

}  // namespace qv::testing
