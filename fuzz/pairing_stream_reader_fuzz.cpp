// A peer's pairing stream cut into reads of any size: the reader gives lines
// until the stream ends, every refusal is one of its documented ones, and it
// never runs past the end of the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/wires/pairing/pairing_stream_wire.h"
#include "fuzz/fuzz_check.h"

namespace {

namespace asio = boost::asio;
using namespace qv::wires::pairing;

// The first input byte picks a read size and the rest becomes the peer's stream, which a
// PieceStream hands to a PairingStreamWire in pieces. drain then calls recv on that wire until it
// reports the stream closed, checking each refusal's text on the way. Everything runs on one
// io_context inside a single call, so no input leaves state for the next.
class PieceStream final : public qv::ports::RawStream {
 public:
  PieceStream(asio::any_io_executor ex, std::string bytes, std::size_t piece)
      : ex_(std::move(ex)), bytes_(std::move(bytes)), piece_(piece) {}
  asio::awaitable<qv::ports::IoResult<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    // With a piece of 3 and 7 bytes left, a roomy buffer gets 3, 3, 1 and then 0; the zero-byte
    // read is how the end of the stream shows.
    const std::size_t n = std::min({piece_, into.size(), bytes_.size() - pos_});
    std::memcpy(into.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  asio::awaitable<qv::ports::IoResult<std::size_t>> write_some(std::span<const std::uint8_t> from) override {
    co_return from.size();
  }
  asio::awaitable<qv::ports::IoStatus> shutdown_send() override { co_return qv::ports::IoStatus{}; }
  asio::any_io_executor executor() const override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string bytes_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

asio::awaitable<void> drain(PairingStreamWire& wire, int& lines) {
  for (int i = 0; i < 100000; ++i) {
    auto m = co_await wire.recv();
    if (m) {
      ++lines;
      continue;
    }
    const auto& t = m.error().text;
    QV_FUZZ_CHECK(t == "nearby-pair stream closed by peer" || t == "nearby-pair line too long" ||
                  t.starts_with("nearby-pair line not utf-8: ") || t.starts_with("nearby-pairing decode: ") ||
                  t == "nearby-pairing line must not contain a newline");
    // Any other refusal goes round again, so recv is also exercised after a bad line.
    if (t == "nearby-pair stream closed by peer") co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The read size needs one byte, and size - 1 would wrap on empty input.
  if (size == 0) return 0;
  asio::io_context io;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  // Adding 1 gives pieces of 1 to 256 bytes, so a zero byte cannot pose as an early end of stream.
  PairingStreamWire wire(std::make_unique<PieceStream>(io.get_executor(), std::move(bytes), 1 + data[0]), std::nullopt);
  int lines = 0;
  bool done = false;
  asio::co_spawn(io, drain(wire, lines), [&](std::exception_ptr e) {
    QV_FUZZ_CHECK(!e);
    done = true;
  });
  io.run();
  // run() also returns when a coroutine is left suspended with no work pending; done tells that
  // apart from drain finishing.
  QV_FUZZ_CHECK(done);
  return 0;
}
