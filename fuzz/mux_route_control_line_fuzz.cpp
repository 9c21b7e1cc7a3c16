// A mux link routes every line its carrier decodes. Beyond not crashing:
// the route of a "sealed" line, read from the frame's header alone, must be
// the route a full decode of the frame gives, for the line's frame and for
// the input taken as a frame text; a session route never names the zero id;
// routing the message into a live link never fails or waits; and a fed link
// gives back exactly what no lane takes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "core/wires/control/control_codec.h"
#include "core/wires/mux/mux_link.h"
#include "fuzz/fuzz_check.h"

namespace qv::mux::detail_mux_route_fuzz {

// A carrier that is never read or written here.
class IdleCarrier final : public ports::ControlTransport {
 public:
  boost::asio::awaitable<Status> send(wires::ControlMessage) override { co_return Status{}; }
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override { co_return fail(ErrorKind::Cancelled); }
  bool is_ble() const override { return false; }
  bool is_sealed() const override { return false; }
  bool is_lan() const override { return false; }
  bool is_direct() const override { return true; }
};

}  // namespace qv::mux::detail_mux_route_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  QV_FUZZ_CHECK(qv::mux::sealed_frame_route(text) == qv::mux::sealed_frame_route_full_decode(text));

  auto msg = qv::wires::decode_control_line(text);
  if (!msg) return 0;
  const qv::mux::MuxItem item = qv::mux::mux_item_of(*msg);
  QV_FUZZ_CHECK(item.link_route || !qv::wire::is_no_lane(item.sid));
  if (const auto* sealed = std::get_if<qv::wires::Sealed>(&*msg)) {
    QV_FUZZ_CHECK(item == qv::mux::sealed_frame_route_full_decode(sealed->payload.frame));
  }

  // The reader never runs here: routing is synchronous.
  boost::asio::io_context io;
  auto link = qv::mux::open_mux_link(io.get_executor(), std::make_shared<qv::mux::detail_mux_route_fuzz::IdleCarrier>());
  qv::mux::route_mux_item(link->state(), item, std::move(*msg));
  if (!item.link_route) {
    // The first line of a new session offers a peer lane.
    QV_FUZZ_CHECK(link->acceptor().size() == 1);
  }

  // A link fed by its carrier's reader gives back what names no session,
  // and takes a session line only into a lane the gate agrees to.
  auto fed = qv::mux::open_fed_mux_link(std::make_shared<qv::mux::detail_mux_route_fuzz::IdleCarrier>());
  auto again = qv::wires::decode_control_line(text);
  const bool agree = size % 2 == 0;
  auto back = qv::mux::feed_mux_link(*fed, std::move(*again), [&](const qv::wire::LaneId&) { return agree; });
  QV_FUZZ_CHECK(back.has_value() == (item.link_route || !agree));
  QV_FUZZ_CHECK(fed->acceptor().size() == (back ? 0u : 1u));
  return 0;
}
