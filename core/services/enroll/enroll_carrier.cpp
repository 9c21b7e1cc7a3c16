/*
 * Adapts an owned stream and a borrowed control link to one carrier interface, so an exchange need
 * not know which it talks over. Sending and receiving are forwarded to the line functions of each
 * medium. The size check differs: a stream measures the bare encoded line, a link the whole
 * control message around it.
 */
#include "core/services/enroll/enroll_carrier.h"

#include <cstdint>

#include "core/services/enroll/enroll_link_wire.h"
#include "core/services/enroll/enroll_stream.h"
#include "core/wires/control/control_checks.h"
#include "core/wires/control/control_codec.h"

namespace qv::enroll {
namespace detail_enroll_carrier {

class StreamCarrier final : public EnrollCarrier {
 public:
  explicit StreamCarrier(std::unique_ptr<EnrollStream> s) : s_(std::move(s)) {}
  boost::asio::awaitable<Status> send(const EnrollWireMessage& m) override { return write_enroll_line(*s_, m); }
  boost::asio::awaitable<Result<EnrollWireMessage>> recv() override { return read_enroll_line(*s_); }
  bool fits(const EnrollWireMessage& m) const override {
    auto line = encode_enroll_line(m);
    // A message that cannot be encoded does not fit either.
    return line && line->size() <= kEnrollLineLimit;
  }

 private:
  std::unique_ptr<EnrollStream> s_;
};

class LinkCarrier final : public EnrollCarrier {
 public:
  explicit LinkCarrier(EnrollLinkWire& w) : w_(w) {}
  boost::asio::awaitable<Status> send(const EnrollWireMessage& m) override { return send_enroll_line_over_link(w_, m); }
  boost::asio::awaitable<Result<EnrollWireMessage>> recv() override { return receive_link_enroll(w_); }
  bool fits(const EnrollWireMessage& m) const override { return link_enroll_bytes(m) <= wires::kLinkEnrollLineCap; }

 private:
  EnrollLinkWire& w_;
};

}  // namespace detail_enroll_carrier

std::unique_ptr<EnrollCarrier> stream_enroll_carrier(std::unique_ptr<EnrollStream> stream) {
  return std::make_unique<detail_enroll_carrier::StreamCarrier>(std::move(stream));
}

std::unique_ptr<EnrollCarrier> link_enroll_carrier(EnrollLinkWire& wire) {
  return std::make_unique<detail_enroll_carrier::LinkCarrier>(wire);
}

// Encodes the message for real and wraps it to learn its size. Only the length counts, so 32 zeros
// stand in for the lane id. A failed encoding gives SIZE_MAX, which is above the link's cap and so
// makes `fits` answer false.
std::size_t link_enroll_bytes(const EnrollWireMessage& m) {
  auto line = encode_enroll_line(m);
  if (!line) return SIZE_MAX;
  auto measured = wires::encode_control_line(wires::LinkEnroll{std::string(32, '0'), std::move(*line)});
  return measured ? measured->size() : SIZE_MAX;
}

}  // namespace qv::enroll
