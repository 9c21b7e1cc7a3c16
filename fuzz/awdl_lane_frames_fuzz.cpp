// An answering AWDL session reads frames a peer sends over the platform
// link. The input is a run of frames, each preceded by a 2-byte big-endian
// length. Beyond not crashing: the session shuts down exactly when some frame
// fails the frame checks or names a bad open (the checks' own order), and
// every open that passed is answered with a close frame, as nothing listens.
#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/transports/awdl_mux/awdl_mux_session.h"
#include "core/transports/awdl_mux/awdl_test_support_internal.h"
#include "fuzz/fuzz_check.h"

namespace qv::awdl_mux::detail_awdl_lane_frames_fuzz {

// Nothing listens here: the address is not one a socket can dial.
const AwdlLocalListeners kNowhere{{"nowhere", 1}, {"nowhere", 2}};

}  // namespace qv::awdl_mux::detail_awdl_lane_frames_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv::awdl_mux;
  boost::asio::io_context io;
  test::RecordedLink link;
  auto session = AwdlMuxSession::open(io.get_executor(), link.stream, detail_awdl_lane_frames_fuzz::kNowhere);

  bool fatal = false;
  std::size_t opens = 0;
  std::size_t at = 0;
  while (!fatal && at + 2 <= size) {
    const std::size_t n = (std::size_t{data[at]} << 8) | data[at + 1];
    at += 2;
    const std::size_t take = std::min(n, size - at);
    std::vector<std::uint8_t> frame(data + at, data + at + take);
    at += take;
    if (awdl_lane_frame_fault(frame)) {
      fatal = true;
    } else if (const LaneFrameView v = view_awdl_lane_frame(frame); v.op == LaneOp::Open) {
      if (!open_endpoint_kind(v.body)) fatal = true;
      else ++opens;  // refused with a close frame, so never 8 at once
    }
    QV_FUZZ_CHECK(link.stream->offer_frame(std::move(frame)) == qv::ports::PlatformStream::Offer::Queued);
    io.restart();
    io.poll();
  }
  QV_FUZZ_CHECK(session->is_shut_down() == fatal);
  QV_FUZZ_CHECK(link.sink->sent_ops(LaneOp::Close).size() == opens);
  QV_FUZZ_CHECK(session->lane_count() == 0);
  session->shutdown();
  return 0;
}
