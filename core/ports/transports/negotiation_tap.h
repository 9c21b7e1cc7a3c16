// NegotiationTap: the control line a mid-session WebRTC re-answer talks
// through. It reads the receive session's live carrier, and the first `cancel`
// for that session that passes through it is recorded; from then on the tap
// refuses to send or receive, so the re-answer stops cleanly while the
// session's own control line carries on.
//
// Thread-safe: the carrier slot and the cancel record may be used from any
// thread. Several receives may wait at once; recording the cancel ends all of
// them, provided the carrier's receive honours per-operation cancellation (a
// receive that ignores it holds the tap's receive until its next message). No
// lock is held while awaiting the carrier.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/domain/named_mutex.h"
#include "core/platform/watch.h"
#include "core/ports/transports/control_transport.h"

namespace qv::ports {

// The first cancel seen for the tap's session.
struct TapCancel {
  std::string session_id;
  std::optional<std::string> reason;
  bool operator==(const TapCancel&) const = default;
};

class NegotiationTap final : public ControlTransport {
 public:
  // Starts with an empty carrier slot and no cancel recorded.
  explicit NegotiationTap(std::string session_id);

  // Puts the live carrier in the slot, replacing any earlier one (nullptr
  // empties it). Operations already waiting on the old carrier keep using it.
  void set_carrier(std::shared_ptr<ControlTransport> carrier);

  const std::string& session_id() const { return session_id_; }
  // The recorded cancel, once there is one; it never changes afterwards.
  std::optional<TapCancel> recorded_cancel() const { return cancel_.get(); }

  // Fails with Transport "webrtc re-answer abandoned" once a cancel is
  // recorded or while the slot is empty; otherwise the carrier's result.
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  // The carrier's next message or error; a cancel for the tap's session is
  // recorded, then still returned. Fails with Transport "webrtc re-answer
  // abandoned" while the slot is empty, once a cancel is recorded, and when one
  // is recorded while waiting (that wins over a message arriving at the same
  // moment). Cancelled when the caller's cancellation slot fires.
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;

  // The current carrier's answers; with an empty slot: false, true for
  // is_direct, and no lane. The peer's address is never reported, and flush is
  // not forwarded.
  bool is_ble() const override;
  bool is_sealed() const override;
  bool is_lan() const override;
  std::optional<SocketAddr> local_addr() const override;
  bool is_direct() const override;
  wire::LaneId lane_id() const override;

 private:
  std::shared_ptr<ControlTransport> carrier() const;
  // Records `c` when it is for this session and nothing is recorded yet.
  void maybe_record(const wires::Cancel& c);

  const std::string session_id_;
  platform::Watch<std::optional<TapCancel>> cancel_;
  std::mutex record_mu_;  // makes "nothing recorded yet, record" one step
  NamedMutex<std::shared_ptr<ControlTransport>> carrier_{"negotiation tap carrier lock"};
};

}  // namespace qv::ports
