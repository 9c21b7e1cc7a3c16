// Private to the mirror's tests: scripted wires and a fixture on a stepped clock.
#pragma once

#include "core/services/nearby/mirror/control_mirror.h"

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace detail_control_mirror_test {

using ::testing::Test;
using wires::ControlMessage;

// A wire whose sends follow a script (ok, an error, or never answering) and
// whose receives are what the test pushes.
class ScriptedWire final : public ports::ControlTransport {
 public:
  enum class Send { Ok, Fail, Hang, NotConnected };
  explicit ScriptedWire(bool ble = false, bool lan = false) : inbound_({.ble = ble, .lan = lan}) {}

  void script(std::vector<Send> s) { script_.assign(s.begin(), s.end()); }
  void push(Result<ControlMessage> m) { inbound_.push(std::move(m)); }
  std::vector<ControlMessage> attempts;  // every line a send was tried with

  boost::asio::awaitable<Status> send(ControlMessage msg) override {
    attempts.push_back(msg);
    const Send s = script_.empty() ? Send::Ok : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (s == Send::Fail) co_return std::unexpected(QvError(ErrorKind::Transport, "wire write failed"));
    if (s == Send::NotConnected) co_return std::unexpected(QvError(ErrorKind::Transport, "signal: not connected"));
    if (s == Send::Hang) (void)co_await never_.recv();  // cancelled by the mirror's limit
    co_return Status{};
  }
  boost::asio::awaitable<Result<ControlMessage>> recv() override { return inbound_.recv(); }
  bool is_ble() const override { return inbound_.is_ble(); }
  bool is_sealed() const override { return sealed; }
  bool is_lan() const override { return inbound_.is_lan(); }
  bool sealed = false;
  bool is_direct() const override { return true; }
  std::optional<ports::SocketAddr> peer_addr() const override { return peer; }
  std::optional<ports::SocketAddr> peer;
  void probe_silent_peer(bool p) override { probing = p; }
  bool probing = false;  // as the mirror last set it

 private:
  testing::FakeControlTransport inbound_;
  testing::FakeControlTransport never_;
  std::deque<Send> script_;
};

inline ControlMessage line(std::string id) { return wires::Pause{std::move(id)}; }

inline std::string text_of(const ControlMessage& m) { return std::get<wires::Pause>(m).session_id; }

class ControlMirrorTest : public Test {
 protected:
  std::shared_ptr<ScriptedWire> wire(WireKind k) {
    auto w = std::make_shared<ScriptedWire>(k == WireKind::Ble, k == WireKind::Lan);
    wires_.push_back(w);
    return w;
  }
  std::shared_ptr<ControlMirror> mirror(std::vector<WireKind> kinds) {
    auto m = std::make_shared<ControlMirror>(clock, MirrorBounds{});
    for (WireKind k : kinds) EXPECT_TRUE(m->admit(k, wire(k)));
    return m;
  }
  // Advances the clock in steps, letting every coroutine run between them.
  void step(std::uint64_t ms) {
    clock.advance(ms);
    poll();
  }
  void poll() {
    io.restart();
    io.poll();
  }
  Status send_now(ControlMirror& m, std::string id) {
    std::optional<Status> r;
    testing::spawn_awaitable(io, m.send(line(std::move(id))), r);
    poll();
    EXPECT_TRUE(r.has_value());
    return r ? *r : Status{};
  }

  // Every alive LAN wire probes a silent peer exactly while another wire
  // shows the peer alive.
  void expect_lan_wires_probe_while_heard_elsewhere(const ControlMirror& m) {
    const auto views = m.wires();
    for (std::size_t i = 0; i < views.size() && i < wires_.size(); ++i) {
      if (views[i].kind != WireKind::Lan || !views[i].alive) continue;
      EXPECT_EQ(wires_[i]->probing, m.peer_heard_off_lan()) << "LAN wire " << i;
    }
  }

  testing::SteppedClock clock;  // outlives the coroutines the io_context destroys
  boost::asio::io_context io;
  std::vector<std::shared_ptr<ScriptedWire>> wires_;
};

}  // namespace detail_control_mirror_test
}  // namespace qv::nearby
