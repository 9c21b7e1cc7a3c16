// The pieces of the in-session road (a BLE-anchored send whose LAN data path
// is cut and moves to another LAN path), shared by its test and its bench:
// LAN paths made of relays, the receiver offering only one of them, the
// cores' bounds, and the receiver's events in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/ports/transports/socket_endpoint.h"
#include "core/services/nearby/path_probe.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/receiver/receiver_context.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/transports/transport_provider.h"
#include "testing/ble_cores.h"
#include "testing/tcp_relay.h"

namespace qv::nearby::in_session_road {

inline std::string candidate_text(const ports::SocketEndpoint& at) { return candidate_addr_text(at); }

// One LAN path to a receiver on 127.0.0.1: relays of its control and data
// ports on a loopback address of the path's own, on the same port numbers
// (the sender dials every confirmed address at one data port).
struct RelayedPath {
  std::string ip;
  std::uint16_t control_port = 0;
  std::uint16_t data_port = 0;
  std::unique_ptr<::qv::testing::TcpRelay> control;
  std::unique_ptr<::qv::testing::TcpRelay> data;
  ports::SocketEndpoint control_at() const {
    return ports::SocketEndpoint(boost::asio::ip::make_address(ip), control_port);
  }
  ports::SocketEndpoint data_at() const { return ports::SocketEndpoint(boost::asio::ip::make_address(ip), data_port); }
  // Cuts both relays of the path now.
  void cut(::qv::testing::RelayCut how) const {
    data->cut(how);
    control->cut(how);
  }
};

inline std::expected<RelayedPath, std::string> relay_path(const std::string& ip, const sessions::CoreReceiver& rx) {
  RelayedPath p;
  p.ip = ip;
  p.control_port = rx.control_addr()->port;
  p.data_port = rx.data_addr()->port;
  auto control = ::qv::testing::TcpRelay::start({"127.0.0.1", p.control_port}, ip, p.control_port);
  if (!control) return std::unexpected(control.error());
  auto data = ::qv::testing::TcpRelay::start({"127.0.0.1", p.data_port}, ip, p.data_port);
  if (!data) return std::unexpected(data.error());
  p.control = std::move(*control);
  p.data = std::move(*data);
  return p;
}

// The receiver's LAN candidates name only `path` (a host whose other LAN
// address the sender learns from its adverts later). Set before any send.
inline void offer_only(const sessions::CoreReceiver& rx, const RelayedPath& path) {
  rx.context()->admission->lan_candidates = [addr = candidate_text(path.control_at())] {
    return std::vector<wires::Candidate>{wires::Candidate{"lan-host", addr}};
  };
}

// A core of the road: with its pairing on the link, mirror silence and
// data-plane stalls short enough that a swallowed carrier is noticed in a
// test's time (the mirror's on the harness's stepped clock, the data plane's
// in real time), and the rest of the bounds the system's.
// How long a stream that stopped sending keeps its file at the receiver,
// on the receiver data server's own clock.
inline constexpr std::chrono::milliseconds kSilentStreamHold{60'000};

// The receiver's data server on a clock of the test's own, so a stream that
// went silent keeps its file until the test moves that clock on.
class HeldClockDataServerProvider final : public transports::TransportProvider {
 public:
  HeldClockDataServerProvider(lan::LanTimeouts lan, const WaitClock& clock)
      : transports::TransportProvider(nullptr, lan), clock_(clock) {}
  Result<lan::DataServerStart> start_dataplane_server(std::string_view bind_addr, std::uint16_t port,
                                                      crypto::Bytes cert_der, crypto::SecretBytes key_der,
                                                      crypto::KeyView default_transfer_key) override {
    lan::DataServerOptions o;
    o.clock = &clock_;
    o.bounds.stream_piece = kSilentStreamHold;
    return lan::start_dataplane_server(bind_addr, port, std::move(cert_der), std::move(key_der),
                                       default_transfer_key, o);
  }

 private:
  const WaitClock& clock_;
};

// The mirror's silence bound of the road, on the harness's stepped clock.
// The harness moves that clock several times faster than real time, so a
// control line that a loaded machine keeps silent for a second or two is
// declared dead at this bound: a sender whose wires only ever end by a reset
// or a retirement takes a bound no slow line reaches instead.
inline constexpr std::chrono::milliseconds kRoadMirrorSilence{6'000};

inline ::qv::testing::BleCoreSetup core_setup(const WaitClock* data_clock = nullptr,
                                              std::chrono::milliseconds mirror_silence = kRoadMirrorSilence) {
  using std::chrono::milliseconds;
  ::qv::testing::BleCoreSetup s;
  s.pairing = true;
  sessions::SessionTimeouts t;
  t.mirror_silence_override = mirror_silence;
  t.lan_watch_base = milliseconds(500);
  t.lan_watch_cap = milliseconds(2'000);
  t.probe_candidate = milliseconds(1'000);
  s.session_timeouts = t;
  // Longer than the mirror's bound takes on the test's clock: the control
  // has moved to BLE by the time the data side holds and says "paused".
  lan::LanTimeouts lan;
  lan.connect = milliseconds(2'000);
  lan.tls_handshake = milliseconds(2'000);
  lan.stall = milliseconds(4'000);
  lan.close = milliseconds(500);
  if (data_clock) {
    s.transport_provider = std::make_shared<HeldClockDataServerProvider>(lan, *data_clock);
  } else {
    s.transport_provider = std::make_shared<transports::TransportProvider>(nullptr, lan);
  }
  return s;
}

// The receiver's events of the road, in order, with when the bytes were
// first committed, first committed again after the file was held, and when
// the file completed.
class RoadEvents final : public sessions::ReceiveListener {
 public:
  using Clock = std::chrono::steady_clock;
  // Run at the blocked event; answers how many lines path B had carried then.
  std::function<std::uint64_t()> when_blocked;

  void on_incoming_session(sessions::IncomingSession) override { note("session"); }
  void on_incoming_progress(sessions::TransferProgress p) override {
    std::lock_guard l(mu_);
    if (p.committed_offset <= committed_) return;
    committed_ = p.committed_offset;
    commits_.emplace_back(Clock::now(), committed_);
    if (!first_commit_at_) first_commit_at_ = Clock::now();
    if (blocked_at_ && !commit_after_block_at_) {
      commit_after_block_at_ = Clock::now();
      committed_after_block_ = committed_;
    }
  }
  void on_incoming_file_completed(std::string, std::string, std::string) override {
    {
      std::lock_guard l(mu_);
      completed_at_ = Clock::now();
    }
    note("completed");
  }
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {
    const std::uint64_t b = when_blocked ? when_blocked() : 0;
    std::lock_guard l(mu_);
    b_lines_when_blocked_ = b;
    committed_at_block_ = committed_;
    blocked_at_ = Clock::now();
    trace_.push_back("blocked");
  }
  void on_transfer_resumed(std::string, std::uint64_t) override { note("resumed"); }
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError e) override { note("failed: " + e.text); }
  void on_transfer_cancelled(std::string, bool) override { note("cancelled"); }

  // Forgets everything, for the next send.
  void reset() {
    std::lock_guard l(mu_);
    trace_.clear();
    commits_.clear();
    committed_ = committed_at_block_ = committed_after_block_ = b_lines_when_blocked_ = 0;
    first_commit_at_ = blocked_at_ = commit_after_block_at_ = completed_at_ = std::nullopt;
  }
  int completed() const { return count("completed"); }
  int failed() const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& t : trace_) n += t.starts_with("failed");
    return n;
  }
  // The events' names, space-separated.
  std::string trace() const {
    std::lock_guard l(mu_);
    std::string out;
    for (const auto& t : trace_) out += (out.empty() ? "" : " ") + t;
    return out;
  }
  std::uint64_t b_lines_when_blocked() const { return read(b_lines_when_blocked_); }
  std::uint64_t committed() const { return read(committed_); }
  std::uint64_t committed_at_block() const { return read(committed_at_block_); }
  std::uint64_t committed_after_block() const { return read(committed_after_block_); }
  std::optional<Clock::time_point> first_commit_at() const { return read(first_commit_at_); }
  std::optional<Clock::time_point> blocked_at() const { return read(blocked_at_); }
  std::optional<Clock::time_point> commit_after_block_at() const { return read(commit_after_block_at_); }
  std::optional<Clock::time_point> completed_at() const { return read(completed_at_); }
  // Every commit so far: when, and the committed offset then.
  std::vector<std::pair<Clock::time_point, std::uint64_t>> commits() const { return read(commits_); }
  // The first commit after `t`: when, and the committed offset then.
  std::optional<std::pair<Clock::time_point, std::uint64_t>> first_commit_after(Clock::time_point t) const {
    std::lock_guard l(mu_);
    for (const auto& c : commits_)
      if (c.first > t) return c;
    return std::nullopt;
  }

 private:
  template <class T>
  T read(const T& v) const {
    std::lock_guard l(mu_);
    return v;
  }
  void note(std::string what) {
    std::lock_guard l(mu_);
    trace_.push_back(std::move(what));
  }
  int count(std::string_view what) const {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& t : trace_) n += t == what;
    return n;
  }
  mutable std::mutex mu_;
  std::vector<std::string> trace_;
  std::vector<std::pair<Clock::time_point, std::uint64_t>> commits_;
  std::uint64_t committed_ = 0;
  std::uint64_t committed_at_block_ = 0;
  std::uint64_t committed_after_block_ = 0;
  std::uint64_t b_lines_when_blocked_ = 0;
  std::optional<Clock::time_point> first_commit_at_, blocked_at_, commit_after_block_at_, completed_at_;
};

}  // namespace qv::nearby::in_session_road
