// The server's half of the file provider's socket protocol: the request it
// reads and the replies and frames it writes. One request per connection,
// little-endian integers, strings as a 32-bit length and the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/clipboard/fpipc/fp_clip_source.h"

namespace qv::desktop::fpipc {

inline constexpr std::uint8_t kFpVersion = 3;
inline constexpr std::uint32_t kFpMaxIdBytes = 1024;
// The largest data frame the server sends.
inline constexpr std::size_t kFpChunkBytes = 262'144;

struct FpRequest {
  enum class Op { List, Fetch };
  Op op = Op::List;
  std::string id;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;  // 0: to the end of the file
  friend bool operator==(const FpRequest&, const FpRequest&) = default;
};

// Fills exactly `n` bytes, or gives the text of the read error.
using FpReadExactly = std::function<FpResult<void>(char* buf, std::size_t n)>;

// Reads one request, never a byte more than it needs (nothing after a LIST's
// two bytes; a too long id is refused before its bytes are read).
FpResult<FpRequest> read_fp_request(const FpReadExactly& read);

// 03 01 and the message.
std::string fp_error_reply(std::string_view message);
// 03 00, the count and the entries.
std::string fp_list_reply(const std::vector<FpListEntry>& entries);
inline constexpr std::string_view kFpOkHeader{"\x03\x00", 2};
inline constexpr std::string_view kFpEndFrame{"\x01", 1};
// The five bytes in front of a data frame of `length` bytes.
std::string fp_data_frame_head(std::uint32_t length);
std::string fp_error_frame(std::string_view message);

// The entries a LIST may carry: safe names, and parents already sent.
std::vector<FpListEntry> fp_servable_entries(const std::vector<FpListEntry>& entries);
// Not empty, not "." or "..", and no "/", "\" or NUL.
bool is_safe_name(std::string_view name);

}  // namespace qv::desktop::fpipc
