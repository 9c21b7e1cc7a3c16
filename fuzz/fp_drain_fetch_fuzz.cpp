// A FETCH reply as the FUSE program drains it, through the decoder's buffer
// and straight into room the consumer gives: both give the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fileprovider/fp_proto.h"
#include "fuzz/fuzz_check.h"

namespace {

using qv::fileprovider::FpClientError;
using qv::fileprovider::FpClientResult;
namespace QVProto = qv::fileprovider::QVProto;

struct Drained {
  FpClientResult<void> result;
  std::string bytes;
  std::size_t pos = 0;
};

Drained drain(std::string_view in, bool into_room) {
  Drained d;
  std::string room(in.size(), '\0');  // no reply holds more data than its own size
  std::size_t filled = 0;
  d.result = QVProto::drainFetch(
      qv::fileprovider::buffer_source(in, d.pos),
      [&](std::string_view chunk) -> FpClientResult<void> {
        QV_FUZZ_CHECK(chunk.size() <= qv::fileprovider::kMaxWireLength);
        if (into_room && !chunk.empty()) {
          QV_FUZZ_CHECK(chunk.data() == room.data() + filled);
          filled += chunk.size();
        }
        d.bytes += chunk;
        return {};
      },
      into_room ? QVProto::Room([&](std::size_t n) -> FpClientResult<char*> {
        if (n > room.size() - filled) return std::unexpected(FpClientError{FpClientError::Kind::consumer, "no room"});
        return room.data() + filled;
      })
                : QVProto::Room());
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const Drained buffered = drain(in, false);
  QV_FUZZ_CHECK(buffered.pos <= size);
  QV_FUZZ_CHECK(buffered.bytes.size() <= size);
  if (buffered.result) QV_FUZZ_CHECK(buffered.pos >= 3);  // a header and an end frame at least
  const Drained roomed = drain(in, true);
  if (buffered.result) {
    QV_FUZZ_CHECK(roomed.result.has_value());
    QV_FUZZ_CHECK(roomed.bytes == buffered.bytes);
    QV_FUZZ_CHECK(roomed.pos == buffered.pos);
  }
  return 0;
}
