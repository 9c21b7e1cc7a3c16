// The FUSE program's half of the socket protocol: the two requests it sends
// and the decoder of the replies, reading exactly the bytes each field needs
// from a byte source and never ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::fileprovider {

inline constexpr std::uint8_t qvProtoVersion = 3;
// No string or data frame on the wire may be longer.
inline constexpr std::uint32_t kMaxWireLength = 1'048'576;

struct QVClipEntry {
  std::string id;
  std::string parent;
  std::string name;
  std::uint64_t size = 0;
  bool isDir = false;
  friend bool operator==(const QVClipEntry&, const QVClipEntry&) = default;
};

// Why a request failed. `unreachable` is the socket's own failure (no
// program, a write that failed); the rest are the reply decoder's.
struct FpClientError {
  enum class Kind { unreachable, remote, badVersion, badFrame, tooLarge, streamEndedEarly, truncated, notUTF8, consumer };
  Kind kind = Kind::truncated;
  std::string message;
  friend bool operator==(const FpClientError&, const FpClientError&) = default;
};
template <class T>
using FpClientResult = std::expected<T, FpClientError>;

FpClientError proto_error(FpClientError::Kind kind, std::uint64_t value = 0);

// Gives exactly `n` bytes into `buf`, or fails (a cut stream is `truncated`).
using QVByteSource = std::function<FpClientResult<void>(char* buf, std::size_t n)>;

namespace QVProto {
std::string listRequest();
std::string fetchRequest(std::string_view id, std::uint64_t offset, std::uint64_t length);
FpClientResult<std::vector<QVClipEntry>> readList(const QVByteSource& src);
// Hands each data frame's bytes to `consume` (an empty frame too: the
// server's keep-alive) until the end frame.
using Consumer = std::function<FpClientResult<void>(std::string_view chunk)>;
// Memory of the caller's for the next frame's `n` bytes: they are read
// straight into it and handed to the consumer there, saving a copy of every
// byte. Without one they pass through a buffer of the decoder's.
using Room = std::function<FpClientResult<char*>(std::size_t n)>;
FpClientResult<void> drainFetch(const QVByteSource& src, const Consumer& consume, const Room& room = {});
}  // namespace QVProto

// A byte source over a buffer, for tests and fuzzing.
QVByteSource buffer_source(std::string_view data, std::size_t& pos);

}  // namespace qv::fileprovider
