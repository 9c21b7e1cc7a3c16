// The line carrier an enrollment exchange talks over, whatever it is: the
// enroll stream to an offer's listener, a link-enroll lane of a control link,
// or the BLE enroll wire. The exchanges are written once against this.
//
// Coroutines on the carrier's executor; one send and one receive may be in
// flight at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/services/enroll/enroll_lines.h"

namespace qv::enroll {

class EnrollStream;
class EnrollLinkWire;

class EnrollCarrier {
 public:
  virtual ~EnrollCarrier() = default;
  // Takes what it needs of `m` before it returns: the message need not
  // outlive the call (the awaitable owns the encoded line).
  virtual boost::asio::awaitable<Status> send(const EnrollWireMessage& m) = 0;
  virtual boost::asio::awaitable<Result<EnrollWireMessage>> recv() = 0;
  // Whether the carrier can take `m` in one line at all (a control link caps
  // its link-enroll messages; a stream's reader caps its lines).
  virtual bool fits(const EnrollWireMessage& m) const = 0;
};

std::unique_ptr<EnrollCarrier> stream_enroll_carrier(std::unique_ptr<EnrollStream> stream);
// `wire` must outlive the carrier.
std::unique_ptr<EnrollCarrier> link_enroll_carrier(EnrollLinkWire& wire);

// The link-enroll control message of `m` on a lane, as measured against the
// link's cap (bytes on the wire, before any seal).
std::size_t link_enroll_bytes(const EnrollWireMessage& m);

}  // namespace qv::enroll
