// ControlMirror: one session's control conversation over up to four wires to
// the same peer (BLE, the server relay, a direct Wi-Fi lane, the LAN control
// line). It is itself a ControlTransport: lines go out and come in on one
// active wire, the best alive one; a wire that fails or, while another wire
// is alive, stays silent past the silence bound is marked dead and the line
// moves to the next wire without the session noticing.
//
// A wire that died twice within the death window counts as flapping and is
// passed over for a steadier one until its deaths age out. Admission (the LAN
// watcher, the LAN control accept, the BLE standby re-arm) may come from any
// task and wakes a waiting receive, which then moves to a better wire at once.
//
// Lines go out on the active wire, but every alive wire is read: the peer's
// mirror chooses on its own (it may move first, or see a death this side did
// not), so a line is handed out whichever wire brought it, and a wire that
// was declared dead for its silence and then brings a line is alive again.
// While the newest line came over a lower wire than the active one (the peer
// gave the active wire up) and no wire was admitted since, lines go out where
// the peer wrote. A receive is never cancelled in the middle of a line.
//
// While a wire but a LAN one is alive, the LAN lines probe a silent peer from
// their own silence bound (a few seconds): a LAN gone silent then ends its
// line well before the mirror's silence bound would give it up.
//
// Thread-safe: one send and one receive may run at once. Locks: "mirror
// wires" (the wire list), "mirror dead-air" (the silence clock), "mirror
// notify" (the hook); never two at once, none across an await or a call out
// (starting or cancelling a wire's receive only posts to the executor).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/domain/named_mutex.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/wire_kind.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/timeouts/session_timeouts.h"

namespace qv::nearby {

// The bounds a mirror reads, taken from the session's timeouts.
struct MirrorBounds {
  std::chrono::milliseconds silence{30'000};      // no BLE wire held
  std::chrono::milliseconds silence_ble{90'000};  // some wire is a BLE one
  std::chrono::milliseconds death_window{30'000};
  std::chrono::milliseconds silence_override{0};  // 0: the two above
  std::chrono::milliseconds peer_offline{20'000};
};
MirrorBounds mirror_bounds(const sessions::SessionTimeouts& t);

// One wire as the snapshot and the watcher see it.
struct MirrorWireView {
  WireKind kind = WireKind::Ble;
  bool alive = false;
  std::shared_ptr<ports::ControlTransport> transport;
};

// Called with (label, kind of the new active wire) whenever the active wire changes.
using MirrorNotify = std::function<void(const std::string& label, WireKind kind)>;

class ControlMirror final : public ports::ControlTransport {
 public:
  static constexpr std::size_t kMaxWires = 4;

  // `clock` must outlive the mirror.
  explicit ControlMirror(const WaitClock& clock = system_wait_clock(), MirrorBounds bounds = {});
  // Over a first wire (a null one is not listed).
  ControlMirror(std::shared_ptr<ports::ControlTransport> first, WireKind kind,
                const WaitClock& clock = system_wait_clock(), MirrorBounds bounds = {});
  ~ControlMirror() override;

  // Fails with Transport "mirror: no live wire (all wires exhausted)" when no
  // wire is alive; with the last wire's own error once no other is left.
  boost::asio::awaitable<Status> send(wires::ControlMessage msg) override;
  boost::asio::awaitable<Result<wires::ControlMessage>> recv() override;
  bool is_ble() const override;     // some wire is a BLE one
  // True while it holds a wire and every wire it holds is sealed. A line
  // that must be sealed never goes out on an unsealed wire, whatever this
  // answered before: a wire admitted later need not be sealed.
  bool is_sealed() const override;
  bool is_lan() const override;     // every wire is a LAN line
  bool is_direct() const override;  // every alive wire is direct
  // Some wire but a LAN one is alive: a BLE link, the relay or a direct
  // Wi-Fi lane still reaches the peer.
  bool peer_heard_off_lan() const override;
  boost::asio::awaitable<void> flush() override;  // completes at once
  // Marks every alive LAN wire dead while some other wire is alive, so the
  // next line and a waiting receive go there at once instead of after the
  // silence bound. A LAN wire that brings a line later is alive again.
  void note_lan_data_path_lost(ports::LanDataLoss how) override;
  // The same for the LAN wires from `peer` that were admitted before the
  // lost stream began: the receiving end learns which sender address a
  // broken data stream came from (a LAN line from another address rides
  // another carrier), and it may learn late (a line admitted since, a new
  // path, is not the one that failed with it).
  void note_lan_data_path_lost_from(ports::LanDataLoss how, const boost::asio::ip::address& peer,
                                    std::chrono::steady_clock::time_point stream_began);

  // Replaces a dead or standby wire of the same kind, else appends while
  // fewer than four are held. False when the mirror is full (the transport
  // is dropped) or the transport is null.
  bool admit(WireKind kind, std::shared_ptr<ports::ControlTransport> transport);
  std::size_t wire_count() const;
  std::vector<MirrorWireView> wires() const;
  // The highest kind among the alive wires; none when no wire is alive.
  std::optional<WireKind> best_alive_kind() const;
  // The active wire's kind; none before a wire was chosen or with none alive.
  std::optional<WireKind> active_kind() const;
  // An index past the end is ignored.
  void mark_dead(std::size_t index, const std::string& reason);

  void set_notify(std::string label, MirrorNotify hook);
  void set_silence_override(std::chrono::milliseconds ms) { override_ms_.store(ms.count()); }
  // Woken on every wire death (the LAN watcher probes at once then).
  void set_death_wake(sessions::SharedWake wake);
  // Woken on every admission or replacement, and whenever a wire's receive completes.
  sessions::NegotiationWake& change_notifier() { return *changes_; }

  // The silence bound the mirror applies now.
  std::chrono::milliseconds silence_timeout() const;
  // The deadline (monotonic ms) of a silence clock running for `index`,
  // restarting the clock when it ran for another wire.
  std::uint64_t silence_deadline(std::size_t index);

 private:
  struct PendingRecv;
  struct PendingSend;
  struct Wire {
    std::shared_ptr<ports::ControlTransport> transport;
    WireKind kind = WireKind::Ble;
    bool alive = true;
    std::vector<std::uint64_t> deaths;  // monotonic ms, younger than the death window
    std::shared_ptr<PendingRecv> pending;
    // When the relay first reported the peer offline with no line since
    // (monotonic ms).
    std::optional<std::uint64_t> offline_since{};
    // Real time, only to order the wire against a lost data stream.
    std::chrono::steady_clock::time_point admitted_at = std::chrono::steady_clock::now();
    // The strand this wire's receives and timed sends run on, made once for
    // the executor `strand_of`: a strand a line would cost a line a few
    // microseconds.
    boost::asio::any_io_executor strand{};
    boost::asio::any_io_executor strand_of{};
  };
  struct Chosen {
    std::size_t index = 0;
    std::shared_ptr<ports::ControlTransport> transport;
    WireKind kind = WireKind::Ble;
    bool another_live = false;     // some other wire is alive
    std::uint64_t silence_ms = 0;  // the silence bound as the choice found the wires
    std::optional<std::uint64_t> offline_until{};  // the chosen relay's bound for a peer reported offline
  };
  struct DeadAir {
    std::optional<std::size_t> index;
    std::uint64_t since_ms = 0;
  };

  // One send on `on` that fails with the send black-hole text once `limit`
  // (monotonic ms) passes first.
  boost::asio::awaitable<Status> send_sealed_only(const wires::ControlMessage& msg);
  boost::asio::awaitable<Status> send_within(std::size_t index, std::shared_ptr<ports::ControlTransport> on,
                                             const wires::ControlMessage& msg, std::uint64_t limit);
  // The wire the peer last wrote on, when it is alive and of a lower kind
  // than the active wire `active`.
  std::optional<std::pair<std::size_t, std::shared_ptr<ports::ControlTransport>>> peer_wire(std::size_t active) const;
  // Chooses the active wire; none when no wire is alive. Calls the hook on a change.
  std::optional<Chosen> choose();
  std::uint64_t deadline_for(std::size_t index, std::uint64_t silence_ms);
  void reset_silence(std::size_t index);
  // The wire's receive in flight, started on this executor when none is.
  std::shared_ptr<PendingRecv> pending_for(std::size_t index, const boost::asio::any_io_executor& ex);
  // The wire's strand of `ex` (made on first use); under "mirror wires".
  static const boost::asio::any_io_executor& wire_strand(Wire& on, const boost::asio::any_io_executor& ex);
  // The same for the wire at `index`, taking the lock.
  boost::asio::any_io_executor strand_for(std::size_t index, const boost::asio::any_io_executor& ex);
  // A receive on the wire, in flight on the wire's strand of `ex`.
  std::shared_ptr<PendingRecv> start_receive(const boost::asio::any_io_executor& ex, Wire& on);
  // Starts a receive on every alive wire but `active` that has none.
  void start_standby_receives(std::size_t active, const boost::asio::any_io_executor& ex);
  // A result one of the other wires' receives holds (the first in wire order).
  std::optional<std::pair<std::size_t, Result<wires::ControlMessage>>> take_standby(std::size_t active);
  void clear_pending(std::size_t index, const std::shared_ptr<PendingRecv>& done);
  // The relay's "signal: peer offline" is a passing report while the peer's
  // signalling reconnects, not the wire's end: a relay wire keeps a receive
  // in flight through it. As the last way to the peer it stays alive until
  // the peer-offline bound passes with no line from it; beside another
  // alive wire it is given up for that one until its next line revives it.
  // False for any other error or wire, and once the bound has passed.
  bool keep_through_peer_offline(std::size_t index, const QvError& e, const boost::asio::any_io_executor& ex);
  // A line came over the wire: the peer is back.
  void note_heard(std::size_t index);
  // Both notes of a lost LAN data path: the LAN wires from `stream`'s
  // address admitted before it began; none: every LAN wire.
  struct LostStream {
    boost::asio::ip::address peer;
    std::chrono::steady_clock::time_point began;
  };
  void lose_lan_wires(ports::LanDataLoss how, const std::optional<LostStream>& stream);
  // After any wire's life changed: the alive LAN wires probe a silent peer
  // (ControlTransport::probe_silent_peer) exactly while peer_heard_off_lan().
  void probe_lan_wires();

  const WaitClock& clock_;
  const MirrorBounds bounds_;
  std::atomic<std::int64_t> override_ms_;
  std::atomic<std::size_t> active_{SIZE_MAX};
  // The wire the newest line came over.
  std::atomic<std::size_t> heard_on_{SIZE_MAX};
  // Counts the calls of probe_lan_wires: one that finds another began after
  // it looked applies the newer view again, so crossing changes end right.
  std::atomic<std::uint64_t> probe_views_{0};
  std::shared_ptr<sessions::NegotiationWake> changes_ = std::make_shared<sessions::NegotiationWake>();
  NamedMutex<std::vector<Wire>> wires_{"mirror wires"};
  NamedMutex<DeadAir> dead_air_{"mirror dead-air"};
  struct Hook {
    std::string label;
    MirrorNotify call;
    sessions::SharedWake death_wake;
  };
  NamedMutex<Hook> notify_{"mirror notify"};
};

inline constexpr std::string_view kMirrorNoLiveWire = "mirror: no live wire (all wires exhausted)";
inline constexpr std::string_view kMirrorRecvBlackHoled = "mirror active wire recv timed out (black-holed) — failing over";
inline constexpr std::string_view kMirrorLanBlackHoled = "the LAN data path to this peer stalled (black-holed)";
inline constexpr std::string_view kMirrorLanBroke = "the LAN data path to this peer broke";
inline constexpr std::string_view kMirrorSendBlackHoled = "mirror active wire send timed out (black-holed) — failing over";

}  // namespace qv::nearby
