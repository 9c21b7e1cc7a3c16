#include "core/session/introspect/introspect_snapshot.h"

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/obs/metrics.h"
#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "testing/introspect_test_core.h"

namespace qv::introspect {
namespace detail_introspect_snapshot_test {

using nlohmann::json;
using nlohmann::ordered_json;
using obs::snapshot::fingerprint;
using test::TestCore;

const std::string kDevice = "d0d0d0d0d0d0d0d0e1e1e1e1e1e1e1e1f2f2f2f2f2f2f2f2a3a3a3a3a3a3a3a3";  // 64
const std::string kPeer = "5e5e5e5e5e5e5e5e6f6f6f6f6f6f6f6f5e5e5e5e5e5e5e5e6f6f6f6f6f6f6f6f";
const std::string kSession = "0123456789abcdef0123456789abcdef";

class StaticAdapter final : public platform::PeerWifiPlatform {
 public:
  explicit StaticAdapter(platform::PeerWifiCaps c) : caps_(c) {}
  void set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink>) override {}
  std::optional<platform::PeerWifiCaps> caps() const override { return caps_; }

 private:
  platform::PeerWifiCaps caps_;
};

// Holds `lock` on its own thread until destroyed, the way an owner in the
// middle of an operation holds it.
class HeldElsewhere {
 public:
  template <class M>
  explicit HeldElsewhere(M& lock) {
    thread_ = std::thread([this, &lock] {
      lock.with([&](auto&) {
        held_.set_value();
        release_f_.wait();
      });
    });
    held_.get_future().wait();
  }
  ~HeldElsewhere() {
    release_.set_value();
    thread_.join();
  }
  HeldElsewhere(const HeldElsewhere&) = delete;
  HeldElsewhere& operator=(const HeldElsewhere&) = delete;

 private:
  std::promise<void> held_;
  std::promise<void> release_;
  std::shared_future<void> release_f_ = release_.get_future().share();
  std::thread thread_;
};

// A core with something in every section, and the process-wide pieces
// replaced by the test's own.
class SnapshotTest : public ::testing::Test {
 protected:
  SnapshotTest() {
    for (std::size_t i = 0; i < core_.boot_salt.size(); ++i) core_.boot_salt[i] = static_cast<std::uint8_t>(0xB0 + i);
    core_.identity.with([](auto& id) { id = kDevice; });
    core_.register_providers();
    core_.pair_state.with([](PairStateRead& p) {
      p.outbox_entry_lifetime_ms = 60'000;
      p.outbox = {{kPeer, {{OutboxNoticeKind::PairCheck, 1'000}}}};
      p.strikes = {{kPeer, 2}};
    });
    core_.seal_salts.with([&](auto& m) { m[kPeer] = salt_; });
    core_.seal_sessions.with([&](auto& m) {
      m[kPeer] = {std::make_shared<TestCore::SealSession>(salt_, SealSessionCounters{9, 4})};
    });
    core_.ble_wire.with([&](BleWireRead& b) { b.live_conns = {{"conn-1", 185, seal_half_, kPeer}}; });
    core_.nearby_session.with([](NearbySessionRead& n) {
      n.send_sessions = {{kSession, SenderStateRead{1, "lan"}}};
      n.receive_sessions = {{kSession, 1, 0}};
    });
    core_.app_update_policy.with([](TestCore::AppUpdatePolicy& p) {
      p.kind = UpdateVerdict::Available;
      p.build = BuildRecord{BuildPlatform::Desktop, 412};
    });
    core_.ble_caps.with([](auto& c) { c = std::array<bool, 4>{true, true, false, false}; });
    core_.applied_clips = 3;
    (void)core_.peer_transfer.arm(kPeer, sm::PeerTransferRole::Receiver, sm::PeerTransferState::Negotiating, kSession)
        .save_state(sm::PeerTransferState::AwaitingConsent);
    radio_avail_.apply(sm::Radio::Ble, sm::RadioState::Available, false, 0, sm::kCauseBleRadioPhase);
    platform::PeerWifiCaps caps;
    caps.join_keeps_sta = true;
    peer_wifi_.set_adapter(std::make_shared<StaticAdapter>(caps));
  }

  IntrospectPlatform platform() { return {&radio_avail_, &peer_wifi_, &core_.clock}; }
  json document() { return introspect_snapshot(core_, platform()); }
  // The text with "metrics" taken out: the metrics are process-wide.
  static std::string without_metrics(json doc) {
    doc.erase("metrics");
    return obs::snapshot::compact_json_text(doc);
  }

  const crypto::Bytes salt_ = crypto::Bytes(16, 0xC7);
  const crypto::Bytes seal_half_ = crypto::Bytes(32, 0xD8);
  TestCore core_;
  sm::RadioAvailTable radio_avail_;
  platform::PeerWifiRegistry peer_wifi_;
};

// Every object's members, read back in text order, ascend bytewise.
void expect_byte_ordered(const ordered_json& v, const std::string& path) {
  if (v.is_object()) {
    const std::string* last = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (last) EXPECT_LT(*last, it.key()) << "at " << path;
      last = &it.key();
      expect_byte_ordered(it.value(), path + "/" + it.key());
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) expect_byte_ordered(v[i], path + "/" + std::to_string(i));
  }
}

std::vector<std::string> keys_of(const ordered_json& o) {
  std::vector<std::string> out;
  for (auto it = o.begin(); it != o.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(DebugSnapshot, NoCoreOpenAnswersTheFixedText) {
  EXPECT_EQ(debug_snapshot(nullptr), R"({"name":"core_session","initialized":false})");
}

TEST_F(SnapshotTest, CompactJsonWithEveryMemberInByteOrder) {
  // The metrics are process-wide: a count left by an earlier run of this test
  // in the same process (or by any other test) must not decide the result.
  const auto seen_before = obs::metrics_counter("snapshot_test.seen")->load();
  obs::bump("snapshot_test.seen");
  const std::string text = debug_snapshot(&core_, platform());
  const ordered_json doc = ordered_json::parse(text);
  EXPECT_EQ(doc.dump(), text) << "the text is compact";
  expect_byte_ordered(doc, "");

  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"capabilities", "device_id", "metrics", "name", "services",
                                                    "version"}));
  EXPECT_EQ(doc["name"], "core_session");
  EXPECT_EQ(doc["version"], "0.1.0");
  EXPECT_EQ(doc["device_id"], kDevice.substr(0, 16));
  EXPECT_EQ(keys_of(doc["services"]),
            (std::vector<std::string>{"app_update", "ble_wire", "clipboard", "control_ladder", "control_seal",
                                      "nearby_pairing", "nearby_session", "pair_state"}));
  for (auto it = doc["services"].begin(); it != doc["services"].end(); ++it) {
    if (it.key() == "app_update") {
      EXPECT_FALSE(it.value().contains("name"));
    } else {
      EXPECT_EQ(it.value()["name"], it.key());
    }
  }
  EXPECT_EQ(doc["services"]["app_update"].dump(),
            R"({"build":"Desktop/412","kind":"available","last_fetch_age_s":null,"min_build":0})");
  EXPECT_EQ(doc["capabilities"]["radios"].dump(), R"({"awdl":null,"ble":"available","wifi-ap":null,"wifi-sta":null})");
  EXPECT_EQ(doc["capabilities"]["ble_peripheral"], true);
  EXPECT_EQ(doc["capabilities"]["join_keeps_sta"], true);
  EXPECT_EQ(keys_of(doc["metrics"]), (std::vector<std::string>{"counters", "gauges", "histograms"}));
  EXPECT_EQ(doc["metrics"]["counters"]["snapshot_test.seen"], seen_before + 1);
}

// The same 32-character session id shows 12 characters in the peer-transfer
// rows and 16 everywhere else; every other id shows 16.
TEST_F(SnapshotTest, IdentifiersAreCutAsShown) {
  const json doc = document();
  const json& ns = doc["services"]["nearby_session"];
  EXPECT_EQ(ns["peer_transfers"][0]["session_id"], kSession.substr(0, 12));
  EXPECT_EQ(ns["peer_transfers"][0]["peer"], kPeer.substr(0, 16));
  EXPECT_EQ(ns["peer_transfers"][0]["phase"], "AwaitingConsent");
  EXPECT_EQ(ns["send_sessions"][0]["session_id"], kSession.substr(0, 16));
  EXPECT_EQ(ns["receive_sessions"][0]["session_id"], kSession.substr(0, 16));
  EXPECT_EQ(doc["services"]["pair_state"]["strike_peers"][0]["peer"], kPeer.substr(0, 16));
  EXPECT_EQ(doc["services"]["control_seal"]["peer_sessions"][0]["peer"], kPeer.substr(0, 16));
  EXPECT_EQ(doc["services"]["ble_wire"]["live_conns"][0]["peer"], kPeer.substr(0, 16));
}

TEST_F(SnapshotTest, LocksHeldByOwnersShowBusyAndLeaveTheRestAlone) {
  const json before = json::parse(without_metrics(document()));
  json expected = before;
  expected["services"]["app_update"] = "busy";
  expected["services"]["control_seal"]["peer_sessions"][0] = {
      {"peer", kPeer.substr(0, 16)}, {"salt_fingerprint", fingerprint(salt_)}, {"salt_len", 16}, {"state", "busy"}};
  const auto session = core_.seal_sessions.with([](auto& m) { return m.at(kPeer).front(); });
  {
    HeldElsewhere policy(core_.app_update_policy);
    HeldElsewhere seal(session->counters);
    EXPECT_EQ(without_metrics(document()), obs::snapshot::compact_json_text(expected));
  }
  EXPECT_EQ(without_metrics(document()), obs::snapshot::compact_json_text(before));
}

TEST_F(SnapshotTest, NoSaltOrKeyHalfAppearsOnlyTheirFingerprints) {
  const std::string text = debug_snapshot(&core_, platform());
  const crypto::Bytes boot(core_.boot_salt.begin(), core_.boot_salt.end());
  for (const crypto::Bytes* secret : {&boot, &salt_, &seal_half_}) {
    SCOPED_TRACE(crypto::hex_lower(*secret));
    EXPECT_EQ(text.find(crypto::hex_lower(*secret)), std::string::npos);
    EXPECT_EQ(text.find(crypto::base64_encode(*secret)), std::string::npos);
    EXPECT_EQ(text.find(crypto::base64url_encode(*secret)), std::string::npos);
    EXPECT_EQ(text.find(std::string(secret->begin(), secret->end())), std::string::npos);
    EXPECT_NE(text.find('"' + fingerprint(*secret) + '"'), std::string::npos);
  }
}

// A core whose subsystems registered nothing, with no identity, no adapter and
// no radio rows: every member is still there, in its empty form.
TEST(IntrospectSnapshot, BareCoreShowsEveryMemberInItsEmptyForm) {
  TestCore core;
  sm::RadioAvailTable radios;
  platform::PeerWifiRegistry registry;
  const json doc = introspect_snapshot(core, {&radios, &registry, &core.clock});
  json rest = doc;
  rest.erase("metrics");
  const std::string zeros = fingerprint(crypto::Bytes(16, 0));
  EXPECT_EQ(obs::snapshot::compact_json_text(rest),
            R"({"capabilities":{"ble_peripheral":false,"host_keeps_sta":false,"join_keeps_sta":false,)"
            R"("join_needs_prompt":false,"note":")" + std::string(obs::snapshot::kCapabilitiesNote) +
                R"(","radios":{"awdl":null,"ble":null,"wifi-ap":null,"wifi-sta":null}},"device_id":null,)"
                R"("name":"core_session","services":{)"
                R"("app_update":{"build":null,"kind":"none","last_fetch_age_s":null,"min_build":0},)"
                R"("ble_wire":{"live_conns":[],"name":"ble_wire","reconnect_peers":[]},)"
                R"("clipboard":{"applied_clips":0,"clipboard_enabled":false,"name":"clipboard"},)"
                R"("control_ladder":{"authenticated_conn_details":[],"ble_authenticated_conns":0,)"
                R"("name":"control_ladder","peer_mirrors":[]},)"
                R"("control_seal":{"boot_seal_salt_fingerprint":")" + zeros +
                R"(","boot_seal_salt_len":16,"name":"control_seal","peer_sessions":[],"seal_salts":[]},)"
                R"("nearby_pairing":{"completed_records":0,"inflight_ceremonies":0,"name":"nearby_pairing","records":[]},)"
                R"("nearby_session":{"name":"nearby_session","outbound_negotiating":[],"peer_transfers":[],)"
                R"("receive_sessions":[],"send_sessions":[]},)"
                R"("pair_state":{"name":"pair_state","outbox_peers":[],"outbox_pending_peers":0,)"
                R"("outbox_pending_signals":0,"strike_peers":[]}},"version":"0.1.0"})");
  EXPECT_TRUE(doc["metrics"].is_object());
}

// The pair-state section reads its entries against one instant taken from
// the session's clock: an entry older than the lifetime leaves it entirely.
TEST_F(SnapshotTest, PairStateUsesOneInstantForTheWholeSection) {
  ASSERT_EQ(core_.clock.mono_ms(), 1'000u);  // the entry was queued at 1 000
  core_.clock.advance(59'999);              // 59 999 ms old: still live
  json ps = document()["services"]["pair_state"];
  EXPECT_EQ(ps["outbox_pending_peers"], 1);
  EXPECT_EQ(ps["outbox_pending_signals"], 1);
  core_.clock.advance(1);  // a full lifetime old
  ps = document()["services"]["pair_state"];
  EXPECT_EQ(ps["outbox_peers"], json::array());
  EXPECT_EQ(ps["outbox_pending_peers"], 0);
  EXPECT_EQ(ps["outbox_pending_signals"], 0);
}

}  // namespace detail_introspect_snapshot_test
}  // namespace qv::introspect
