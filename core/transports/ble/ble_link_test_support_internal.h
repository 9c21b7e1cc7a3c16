// Private to the BLE link's tests: a radio that records what the core asks of
// it and delivers nothing by itself, one link on a stepped clock, and
// helpers to feed lines in as frames and read back the lines sent.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/ble/ble_frame.h"
#include "core/wires/control/control_codec.h"
#include "testing/eventually.h"
#include "testing/fake_peer_trust.h"
#include "testing/stepped_clock.h"

namespace qv::ble::link_test {

class RecordingRadio final : public ports::BleRadio {
 public:
  ports::RadioCaps caps;
  std::optional<std::size_t> limit;
  std::optional<std::size_t> ceiling;
  std::optional<std::vector<std::string>> held_conns;  // what probe_idle_links answers
  // Called with the peer key of every connect, after it is recorded.
  std::function<void(const std::string&)> on_connect;

  struct Command {
    std::string op;
    std::string key;
  };

  ports::RadioCaps capabilities() override { return caps; }
  Status start_advertising(ports::BleBytes b) override {
    record("start_advertising", "");
    std::lock_guard l(mu_);
    beacon_ = std::move(b);
    return {};
  }
  Status stop_advertising() override { return record("stop_advertising", ""); }
  Status start_scan() override { return record("start_scan", ""); }
  Status stop_scan() override { return record("stop_scan", ""); }
  Status connect(std::string k) override {
    record("connect", k);
    if (on_connect) on_connect(k);
    return {};
  }
  Status disconnect(std::string k) override { return record("disconnect", k); }
  Status release_peripheral(std::string k) override { return record("release_peripheral", k); }
  Status release_central(std::string k) override { return record("release_central", k); }
  Status send(std::string conn, ports::BleBytes frame) override {
    std::lock_guard l(mu_);
    frames_[conn].push_back(std::move(frame));
    return {};
  }
  bool flag_query() override { return true; }
  std::optional<std::vector<std::string>> probe_idle_links() override { return held_conns; }
  std::optional<std::size_t> link_limit() override { return limit; }
  std::optional<std::size_t> served_centrals_ceiling() override { return ceiling; }
  ports::RadioAvail phase() override { return ports::RadioAvail::Available; }

  std::vector<Command> commands() const {
    std::lock_guard l(mu_);
    return commands_;
  }
  std::size_t count(std::string_view op) const {
    std::lock_guard l(mu_);
    std::size_t n = 0;
    for (const auto& c : commands_) n += c.op == op;
    return n;
  }
  std::vector<ports::BleBytes> frames(const std::string& conn) const {
    std::lock_guard l(mu_);
    auto it = frames_.find(conn);
    return it == frames_.end() ? std::vector<ports::BleBytes>{} : it->second;
  }
  // The lines the frames sent on `conn` make, in order.
  std::vector<std::string> lines(const std::string& conn) const {
    wires::BleFrameReassembler r;
    std::vector<std::string> out;
    for (const auto& f : frames(conn)) {
      auto line = r.push(conn, crypto::ByteView(f.data(), f.size()));
      if (line && *line) out.push_back(**line);
    }
    return out;
  }
  void clear_frames() {
    std::lock_guard l(mu_);
    frames_.clear();
  }

 private:
  Status record(std::string op, std::string key) {
    std::lock_guard l(mu_);
    commands_.push_back({std::move(op), std::move(key)});
    return {};
  }
  mutable std::mutex mu_;
  std::vector<Command> commands_;
  std::map<std::string, std::vector<ports::BleBytes>> frames_;
  ports::BleBytes beacon_;
};

// Link authentication that offers a fresh nonce on every inbound link and
// records the challenges it is asked to send.
struct NonceOnlyAuth final : LinkAuthPort {
  std::mutex mu;
  std::vector<std::string> challenged;
  std::optional<std::array<std::uint8_t, 16>> offer_link_nonce(std::string_view) override {
    std::array<std::uint8_t, 16> n{};
    n.fill(7);
    return n;
  }
  void send_reconnect_challenge(std::string_view conn, std::string_view) override {
    std::lock_guard l(mu);
    challenged.emplace_back(conn);
  }
  bool challenge_open(std::string_view) override { return false; }
  void forget_conn(std::string_view) override {}
  Status on_reconnect_challenge(std::string_view, std::string_view, const wires::ReconnectChallenge&) override {
    return {};
  }
  void on_reconnect_proof(std::string_view, std::string_view, const wires::ReconnectProof&) override {}
  void on_reconnect_confirm(std::string_view, const wires::ReconnectConfirm&) override {}
  bool on_link_opener(std::string_view, std::string_view, const wires::LinkOpener&) override { return false; }
  std::optional<std::pair<wires::LinkOpener, std::string>> make_link_opener(std::string_view,
                                                                            const std::array<std::uint8_t, 16>&) override {
    return std::nullopt;
  }
};

// One BLE link with a recording radio on a stepped clock.
class LinkFixture : public ::testing::Test {
 protected:
  // A test that makes a second link first ends the one it replaces: a task of
  // the old link still running would outlive the fixture it reads.
  void make(BleTimings timings = {}) {
    if (link) drop_link();
    context = std::make_shared<BleContext>(timings, &clock);
    BleLinkDeps deps;
    deps.runtime = runtime;
    deps.tasks = &tasks;
    deps.context = context;
    deps.identity.visible_key_hex = "0102030405060708";
    deps.identity.device_id = std::string(64, 'a');
    deps.identity.seal_salt_hex = std::string(32, '5');
    deps.trust = trust;
    deps.push_link_state = push_link_state;
    deps.receivers = receivers;
    deps.seal = seal;
    deps.on_pair_state = on_pair_state;
    deps.on_friend_dial = on_friend_dial;
    deps.on_friend_ask = on_friend_ask;
    deps.on_mesh_notice = on_mesh_notice;
    deps.on_offer_line = on_offer_line;
    deps.auth = auth;
    deps.on_dial_timed_out = [this](std::string_view key, const QvError& e) {
      std::lock_guard l(mu);
      timed_out.emplace_back(std::string(key), e.text);
    };
    link = BleLink::create(std::move(deps));
    link->set_ble_radio(radio);
  }
  void SetUp() override { make(); }
  void TearDown() override { drop_link(); }
  // Ends the link's tasks and lets go of the link, then waits until no task
  // still running holds it: a task mid-step keeps the link (and through it
  // the runtime) alive, and would run on into a fixture that is gone.
  void drop_link() {
    tasks.abort_all();
    std::weak_ptr<BleLink> held = link;
    link.reset();
    EXPECT_TRUE(qv::testing::eventually([&] { return held.expired(); })) << "a task keeps the link alive";
  }

  // Feeds `line` to the link as frames at `budget`, as the peer would send it.
  Status deliver(const std::string& conn, std::string_view line, std::size_t budget = 20) {
    static std::uint16_t msg_id = 100;
    wires::BleFrameSplitter s(msg_id++, budget,
                              crypto::ByteView(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
    Status last{};
    while (auto f = s.next()) last = link->route_frame(conn, *f);
    return last;
  }

  // The clock outlives the runtime: tasks still asleep on it end with the runtime.
  qv::testing::SteppedClock clock;
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  std::shared_ptr<BleContext> context;
  std::shared_ptr<RecordingRadio> radio = std::make_shared<RecordingRadio>();
  std::shared_ptr<qv::testing::FakePeerTrust> trust = std::make_shared<qv::testing::FakePeerTrust>();
  std::shared_ptr<NonceOnlyAuth> auth = std::make_shared<NonceOnlyAuth>();
  std::shared_ptr<BleLink> link;
  // What the link calls to push this device's link state; set before make().
  std::function<void(std::string_view)> push_link_state;
  // The services links are handed to; set before make() (empty: stand-ins).
  LinkReceivers receivers;
  std::shared_ptr<ControlSealPort> seal;  // null: no seal material
  // What the link calls with a proven conn's pair-state payload; set before make().
  std::function<void(std::string_view, std::string_view, std::string_view)> on_pair_state;
  decltype(BleLinkDeps::on_friend_dial) on_friend_dial;
  decltype(BleLinkDeps::on_friend_ask) on_friend_ask;
  decltype(BleLinkDeps::on_mesh_notice) on_mesh_notice;  // set before make()
  decltype(BleLinkDeps::on_offer_line) on_offer_line;    // set before make()
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> timed_out;
};

// The link's own tests: the fixture with its control started in a mode.
class BleLinkTest : public LinkFixture {
 protected:
  void start(std::string_view mode = "everyone") { ASSERT_TRUE(link->start_ble_control(mode)); }
};

}  // namespace qv::ble::link_test
