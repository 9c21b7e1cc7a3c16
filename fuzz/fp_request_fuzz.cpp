// The request the desktop side's file provider socket reads from its caller.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/domain/utf8.h"
#include "desktop/clipboard/fpipc/fp_server_wire.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t pos = 0;
  auto req = qv::desktop::fpipc::read_fp_request([&](char* buf, std::size_t n) -> qv::desktop::fpipc::FpResult<void> {
    if (size - pos < n) return std::unexpected(std::string("end of stream"));
    std::copy_n(data + pos, n, buf);
    pos += n;
    return {};
  });
  if (!req) return 0;
  using Op = qv::desktop::fpipc::FpRequest::Op;
  // Never a byte past the request: a LIST is two bytes, a FETCH its fields.
  if (req->op == Op::List) {
    QV_FUZZ_CHECK(pos == 2);
  } else {
    QV_FUZZ_CHECK(req->id.size() <= qv::desktop::fpipc::kFpMaxIdBytes);
    QV_FUZZ_CHECK(qv::is_valid_utf8(req->id));
    QV_FUZZ_CHECK(pos == 2 + 4 + req->id.size() + 16);
  }
  return 0;
}
