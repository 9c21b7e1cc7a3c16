// The fixed bounds and forms of avatar values. Every device reads and writes
// these values, so none of them may change.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::identity {

inline constexpr std::string_view kAvatarPresetPrefix = "preset:";
inline constexpr std::string_view kAvatarImagePrefix = "img:";

// A preset id is 1 to this many bytes of [a-z0-9-].
inline constexpr std::size_t kAvatarPresetIdMaxBytes = 64;

// The whole avatar value, prefix included.
inline constexpr std::size_t kAvatarValueMaxBytes = 4090;

// The chosen image file, before decoding.
inline constexpr std::uint64_t kAvatarFileMaxBytes = 33554432;  // 32 MiB

// The decoder refuses wider or taller images, and images whose decoded
// pixels would need more memory than the budget.
inline constexpr std::uint32_t kAvatarDecodeMaxSide = 16384;
inline constexpr std::uint64_t kAvatarDecodeBudgetBytes = 512ull * 1024 * 1024;

// Tried in order: every quality at the first side, then at the next side.
inline constexpr std::array<std::uint32_t, 3> kAvatarSides = {96, 80, 64};
inline constexpr std::array<int, 4> kAvatarJpegQualities = {75, 60, 45, 30};

}  // namespace qv::identity
