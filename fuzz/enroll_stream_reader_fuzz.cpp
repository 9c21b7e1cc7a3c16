// A joiner's enroll stream cut into reads of any size: the reader gives lines
// until the stream ends, every refusal is one of its documented ones, and it
// never runs past the end of the stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/services/enroll/enroll_stream.h"
#include "fuzz/fuzz_check.h"
#include "testing/chunk_raw_stream.h"

namespace {

namespace asio = boost::asio;

asio::awaitable<void> drain_enroll_lines(qv::enroll::EnrollStream& s) {
  for (int i = 0; i < 100000; ++i) {
    auto m = co_await qv::enroll::read_enroll_line(s);
    if (m) continue;
    const auto& t = m.error().text;
    QV_FUZZ_CHECK(t == "enroll stream closed by peer" || t == "enroll line too long" ||
                  t.starts_with("enroll line not utf-8: ") || t.starts_with("enroll decode: "));
    if (t == "enroll stream closed by peer" || t == "enroll line too long") co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  qv::enroll::EnrollStream s(std::make_unique<qv::testing::ChunkRawStream>(
      io.get_executor(), qv::testing::ChunkRawStream::pieces(bytes, 1 + data[0])));
  bool done = false;
  asio::co_spawn(io, drain_enroll_lines(s), [&](std::exception_ptr e) {
    QV_FUZZ_CHECK(!e);
    done = true;
  });
  io.run();
  QV_FUZZ_CHECK(done);
  return 0;
}
