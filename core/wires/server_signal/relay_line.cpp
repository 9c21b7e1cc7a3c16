#include "core/wires/server_signal/relay_line.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/domain/utf8.h"

namespace qv::wires {
namespace relay_line_detail {

QvError too_long(std::size_t n, std::size_t max) {
  return QvError{ErrorKind::Protocol, fmt::format("signal control message exceeds max size: {} > {}", n, max)};
}

}  // namespace relay_line_detail

Result<std::vector<crypto::Bytes>> relay_line_chunks(std::string_view line, std::size_t chunk_bytes,
                                                     std::size_t max_line_bytes) {
  if (line.size() > max_line_bytes) return std::unexpected(relay_line_detail::too_long(line.size(), max_line_bytes));
  std::vector<crypto::Bytes> out;
  if (line.empty()) {
    out.push_back(crypto::Bytes{0});
    return out;
  }
  chunk_bytes = std::max<std::size_t>(chunk_bytes, 1);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
  out.reserve((line.size() + chunk_bytes - 1) / chunk_bytes);
  for (std::size_t at = 0; at < line.size(); at += chunk_bytes) {
    const std::size_t n = std::min(chunk_bytes, line.size() - at);
    // Filled by one block copy: neither zeroed first nor copied byte by byte.
    crypto::Bytes chunk;
    chunk.reserve(n + 1);
    chunk.push_back(at + n < line.size() ? 1 : 0);
    chunk.insert(chunk.end(), bytes + at, bytes + at + n);
    out.push_back(std::move(chunk));
  }
  return out;
}

Result<std::optional<std::string>> RelayLineAssembler::feed(crypto::ByteView payload) {
  if (payload.empty()) return std::optional<std::string>();
  // Checked before the bytes are kept, so a peer cannot grow the buffer past the bound.
  const std::size_t n = partial_.size() + payload.size() - 1;
  if (n > max_) {
    partial_.clear();
    return std::unexpected(relay_line_detail::too_long(n, max_));
  }
  partial_.append(reinterpret_cast<const char*>(payload.data()) + 1, payload.size() - 1);
  if (payload[0] != 0) return std::optional<std::string>();
  std::string line = std::exchange(partial_, {});
  if (const std::size_t bad = first_invalid_utf8(line); bad != std::string::npos) {
    return fail(ErrorKind::Protocol, fmt::format("signal deliver not utf-8: invalid byte at offset {}", bad));
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace qv::wires
