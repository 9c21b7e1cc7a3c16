/*
 * Runs the pairing wire over an in-memory line source, with no radio. The first test covers the
 * order of delivery, the skipping of other families, the closed link and the bytes of a sent
 * message; the second covers a pairing line that cannot be decoded.
 */
#include "core/session/nearby_pairing/ble_pairing_wire.h"

#include <deque>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/run_awaitable.h"

namespace qv::pairing {
namespace detail_ble_pairing_wire_test {

namespace asio = boost::asio;

const std::string kHello =
    R"({"type":"nearby-pair-hello","pairingId":"p","sDevicePub":"d","sTlsCertFp":"f","name":"n","deviceType":"t","mode":"sas"})";
// Serves both as an inbound line and as the exact text expected from the encoder, so its field
// order and spacing matter.
const std::string kAbort = R"({"type":"nearby-pair-abort","v":1,"pairingId":"p","reason":"cancel"})";

// The callbacks capture this object's address, so it must outlive the wire made from them.
struct FakeLink {
  std::deque<std::string> inbound;
  std::vector<std::string> written;
  BleLineIo io() {
    return BleLineIo{"conn-1",
                     [this]() -> asio::awaitable<std::optional<std::string>> { return next(this); },
                     [this](std::string_view line) -> Status {
                       written.emplace_back(line);
                       return {};
                     }};
  }
  static asio::awaitable<std::optional<std::string>> next(FakeLink* self) {
    // An empty queue plays the part of a closed link, so a test must queue its lines before
    // receiving.
    if (self->inbound.empty()) co_return std::nullopt;
    auto l = std::move(self->inbound.front());
    self->inbound.pop_front();
    co_return l;
  }
};

TEST(BlePairingWire, SetAsideLineFirstOtherFamiliesSkipped) {
  asio::io_context io;
  FakeLink link;
  // The set-aside abort is returned first. The second receive passes over two foreign lines to
  // reach the hello, hence the two warnings, and the third finds the queue empty.
  link.inbound = {R"({"type":"enroll-hello","x":1})", R"({"type":"link-ping"})", kHello};
  auto wire = ble_pairing_wire(link.io(), kAbort);
  ::qv::testing::LogCapture logs;
  auto first = ::qv::testing::run_awaitable(io, wire->recv());
  // The outer check is for the run of the coroutine, the inner one for the wire's own result.
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(std::holds_alternative<wires::pairing::NearbyPairAbort>(**first));
  auto second = ::qv::testing::run_awaitable(io, wire->recv());
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE(std::holds_alternative<wires::pairing::NearbyPairHello>(**second));
  EXPECT_EQ(logs.count("skipping a non-pairing line on a pairing link"), 2u);
  auto closed = ::qv::testing::run_awaitable(io, wire->recv());
  ASSERT_TRUE(closed);
  ASSERT_FALSE(*closed);
  EXPECT_EQ(closed->error().text, "ble raw closed");

  const NearbyPairingMessage m = wires::pairing::NearbyPairAbort{1, "p", "cancel"};
  auto sent = ::qv::testing::run_awaitable(io, wire->send(m));
  ASSERT_TRUE(sent && *sent);
  EXPECT_EQ(link.written, std::vector<std::string>{kAbort});
}

TEST(BlePairingWire, ABadPairingLineEndsTheReceive) {
  asio::io_context io;
  FakeLink link;
  // This confirm is of the pairing family but does not decode. The valid hello behind it shows
  // that the receive reports the error instead of moving on to the next line.
  link.inbound = {R"({"type":"nearby-pair-confirm","pairingId":"p"})", kHello};
  auto wire = ble_pairing_wire(link.io(), std::nullopt);
  auto r = ::qv::testing::run_awaitable(io, wire->recv());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().text.starts_with("nearby-pairing decode: "));
}

}  // namespace detail_ble_pairing_wire_test
}  // namespace qv::pairing
