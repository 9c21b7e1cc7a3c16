// Enrollment lines over a control link that is already up (BLE, LAN or
// relayed): each line rides in one control message "link-enroll" of the lane
// that names the conversation. Receives and the link-failure watch share a
// one-result stash, so the watch can see a message arrive without taking it.
//
// Coroutines on the caller's executor.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/enroll/enroll_lines.h"

namespace qv::enroll {

class EnrollLinkWire {
 public:
  EnrollLinkWire(std::shared_ptr<ports::ControlTransport> link, crypto::ByteArray<16> lane);
  ~EnrollLinkWire();
  EnrollLinkWire(const EnrollLinkWire&) = delete;
  EnrollLinkWire& operator=(const EnrollLinkWire&) = delete;

  const std::shared_ptr<ports::ControlTransport>& link() const { return link_; }
  const crypto::ByteArray<16>& lane() const { return lane_; }

 private:
  friend boost::asio::awaitable<Status> send_enroll_line_over_link(EnrollLinkWire& w, const EnrollWireMessage& m);
  friend boost::asio::awaitable<Result<EnrollWireMessage>> receive_link_enroll(EnrollLinkWire& w);
  friend boost::asio::awaitable<void> wait_link_failed(EnrollLinkWire& w);
  struct Stash;

  std::shared_ptr<ports::ControlTransport> link_;
  crypto::ByteArray<16> lane_{};
  std::unique_ptr<Stash> stash_;
};

// Sends the line in a "link-enroll" of the wire's lane; the line is encoded
// at the call, so `m` need not outlive it. The control message
// is measured first: over 48,128 bytes it is refused with Transport
// "link-enroll {tag}: {bytes} bytes exceeds 48128" and nothing is sent. The
// link's own send error comes back unchanged.
boost::asio::awaitable<Status> send_enroll_line_over_link(EnrollLinkWire& w, const EnrollWireMessage& m);

// The next "link-enroll" line's message; other control messages are skipped.
// Protocol "enroll decode failed ({Io|Syntax|Data|Eof})" for a line that is
// not a message (it is consumed); the link's receive error unchanged.
boost::asio::awaitable<Result<EnrollWireMessage>> receive_link_enroll(EnrollLinkWire& w);

// Completes when the link's receive fails; a message that arrives meanwhile
// stays for the next receive_link_enroll, and then this never completes. For
// racing against another event.
boost::asio::awaitable<void> wait_link_failed(EnrollLinkWire& w);

}  // namespace qv::enroll
