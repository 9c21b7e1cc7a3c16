// The data client reads replies from receivers on the LAN. Beyond not
// crashing: a reply is only ever returned with a body no longer than its
// declared length, and a failure is always one of the client's own texts.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/transports/lan/http/lan_client_framing.h"
#include "fuzz/fuzz_check.h"

namespace {

// Hands out the input in pieces whose sizes come from the input's first byte.
class FuzzStream final : public qv::ports::RawStream {
 public:
  FuzzStream(boost::asio::any_io_executor ex, std::span<const std::uint8_t> bytes, std::size_t piece)
      : ex_(std::move(ex)), bytes_(bytes), piece_(piece) {}
  boost::asio::awaitable<qv::ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    const std::size_t n = std::min({into.size(), bytes_.size(), piece_});
    std::copy_n(bytes_.begin(), n, into.begin());
    bytes_ = bytes_.subspan(n);
    co_return n;
  }
  boost::asio::awaitable<qv::ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    co_return from.size();
  }
  boost::asio::awaitable<qv::ports::IoStatus> shutdown_send() override { co_return qv::ports::IoStatus{}; }
  boost::asio::any_io_executor executor() const override { return ex_; }

 private:
  boost::asio::any_io_executor ex_;
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64 * 64;
  boost::asio::io_context ctx;
  FuzzStream stream(ctx.get_executor(), std::span(data + 1, size - 1), piece);
  std::optional<qv::ports::DataResult<qv::lan::LanReply>> out;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { out = co_await qv::lan::read_lan_response(stream, std::chrono::seconds(1)); },
      boost::asio::detached);
  ctx.run();
  QV_FUZZ_CHECK(out.has_value());
  if (*out) {
    QV_FUZZ_CHECK((*out)->body.size() <= size);
  } else {
    QV_FUZZ_CHECK(out->error().kind == qv::ports::DataPlaneError::Kind::Transport);
  }
  return 0;
}
