#include "core/ports/transports/raw_stream.h"

namespace qv::ports {

boost::asio::awaitable<IoStatus> RawStream::flush() { co_return IoStatus{}; }

boost::asio::awaitable<IoStatus> write_all(RawStream& s, std::span<const std::uint8_t> from) {
  while (!from.empty()) {
    auto n = co_await s.write_some(from);
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
    from = from.subspan(*n);
  }
  co_return IoStatus{};
}

}  // namespace qv::ports
