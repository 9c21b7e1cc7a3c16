/*
 * Runs the adapter against a mock NetworkManager and a stepped clock, so waits of 10 and 12 s pass
 * without taking that long. A test first shapes the mock's devices, profiles and permissions, then
 * calls adapter(), which opens the adapter on first use and attaches a recording sink. Results are
 * checked from three sides: the returned values, the sink's reports as text, and the calls and
 * profiles the mock recorded. Tests that need a fresh bus for each row drop the adapter and call
 * SetUp again.
 */
#include "desktop/peer_wifi/nm/nm_peer_wifi_platform.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <regex>

#include "core/platform/posix/write_atomic.h"
#include "desktop/peer_wifi/nm/nm_mock_bus.h"
#include "testing/stepped_clock.h"

namespace qv::desktop {
namespace nm_platform_test_detail {

using platform::PlatformLaneState;
using Lane = PlatformLaneState;
using R = PlatformLaneState::Reason;
using E = PlatformLaneState::Enable;

// Stores what the adapter reports. Calls come from the test's thread, the join worker and the bus
// watcher, so all members are read and written under mu_.
class RecordingSink final : public platform::PeerWifiAdapterSink {
 public:
  void on_adapter_link_state(std::uint64_t link, const platform::AdapterLinkReport& r) override {
    std::lock_guard l(mu_);
    reports_.push_back(std::to_string(link) + " " + platform::debug_form(r));
    cv_.notify_all();
  }
  void on_adapter_grant_changed() override {
    std::lock_guard l(mu_);
    ++grants_;
    cv_.notify_all();
  }
  std::vector<std::string> reports() const {
    std::lock_guard l(mu_);
    return reports_;
  }
  // Waits (a guard of real time, not a bound under test) until `n` reports or grant changes arrived.
  bool wait_reports(std::size_t n) const {
    std::unique_lock l(mu_);
    // Returns false after 10 s instead of hanging the run. It accepts more than n, so tests that
    // care about the exact number compare it separately.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
  }
  bool wait_grants(int n) const {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return grants_ >= n; });
  }
  int grants() const {
    std::lock_guard l(mu_);
    return grants_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> reports_;
  int grants_ = 0;
};

class NmPeerWifi : public ::testing::Test {
 protected:
  void SetUp() override {
    mock_ = std::make_unique<testing::NmMockBus>();
    if (mock_->address().empty()) GTEST_SKIP() << "no NetworkManager mock (dbus-run-session, python3-dbusmock):\n" << mock_->log();
  }
  // The adapter, after the test shaped the mock's devices.
  NmPeerWifiPlatform& adapter() {
    // Opened late on purpose: open() records the current lanes as its baseline, so what a test set
    // up before this point belongs to the starting state.
    if (!adapter_) {
      adapter_ = NmPeerWifiPlatform::open({mock_->address(), &clock_});
      adapter_->set_link_sink(sink_);
    }
    return *adapter_;
  }
  std::string granted_device(bool ap = true) {
    mock_->set_permissions("yes", "yes");
    return mock_->add_wifi_device(ap);
  }
  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  // Members are destroyed in reverse order, so the adapter goes first, while the bus it talks to
  // and the clock it refers to still exist.
  testing::SteppedClock clock_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::unique_ptr<testing::NmMockBus> mock_;
  std::shared_ptr<NmPeerWifiPlatform> adapter_;
};

TEST_F(NmPeerWifi, LanesAndCapsFollowTheRadioSwitchesThePermissionsAndTheApFlag) {
  // This first call opens the adapter before any device exists. Lanes are read live, so the same
  // adapter serves the rows below.
  EXPECT_EQ(adapter().lane_states(), (platform::PlatformLaneStates{Lane::unavailable(), Lane::unavailable(), Lane::unavailable()}))
      << "no Wi-Fi device";
  const std::string device = mock_->add_wifi_device();
  struct Row {
    const char* name;
    bool hardware, software, ap;
    const char *control, *share;
    Lane host, join;
  };
  const Lane missing = Lane::disabled(R::PermissionMissing, E::Unassisted);
  Row rows[] = {
      {"all granted", true, true, true, "yes", "yes", Lane::ready(), Lane::ready()},
      {"the system asks at the call", true, true, true, "auth", "auth", Lane::ready(), Lane::ready()},
      {"no right to share", true, true, true, "yes", "no", missing, Lane::ready()},
      {"no network control", true, true, true, "no", "yes", missing, missing},
      {"radio switched off", true, false, true, "yes", "yes", Lane::disabled(R::RadioOff, E::Auto), Lane::disabled(R::RadioOff, E::Auto)},
      {"hardware switch off", false, true, true, "yes", "yes", Lane::disabled(R::RadioOff, E::Unassisted),
       Lane::disabled(R::RadioOff, E::Unassisted)},
      {"no access-point mode", true, true, false, "yes", "yes", Lane::unavailable(), Lane::ready()},
  };
  // Each row sets all five inputs, so nothing carries over from the row before.
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    mock_->set(testing::NmMockBus::kNmPath, testing::NmMockBus::kNm, "WirelessHardwareEnabled", g_variant_new_boolean(row.hardware));
    mock_->set(testing::NmMockBus::kNmPath, testing::NmMockBus::kNm, "WirelessEnabled", g_variant_new_boolean(row.software));
    // 0xff contains the access-point bit 0x40 and 0x3f does not, while their six lower bits are
    // the same.
    mock_->set(device, "org.freedesktop.NetworkManager.Device.Wireless", "WirelessCapabilities",
               g_variant_new_uint32(row.ap ? 0xff : 0x3f));
    mock_->set_permissions(row.control, row.share);
    EXPECT_EQ(adapter().lane_states(), (platform::PlatformLaneStates{row.host, row.join, Lane::unavailable()}));
    const auto caps = adapter().caps();
    ASSERT_TRUE(caps);
    // Hosting and joining count as possible only when their lane is exactly Ready; a lane that is
    // switched off or lacks a permission gives false.
    EXPECT_EQ(caps->can_host_ap, row.host == Lane::ready());
    EXPECT_EQ(caps->can_join_ap, row.join == Lane::ready());
    EXPECT_TRUE(caps->hosts_dhcp && caps->link_local && caps->can_join_static_addressing);
    // caps() does not set these three, so they keep their defaults.
    EXPECT_FALSE(caps->awdl || caps->native_group || caps->join_needs_prompt);
  }
}

TEST_F(NmPeerWifi, ARadioOrPermissionChangeIsOneGrantChangeAndOtherChangesAreNone) {
  granted_device();
  // Opens the adapter while everything is granted. Opened after the switch below, it would take
  // the radio-off lanes as its baseline and report no change.
  adapter();
  mock_->set(testing::NmMockBus::kNmPath, testing::NmMockBus::kNm, "WirelessEnabled", g_variant_new_boolean(false));
  ASSERT_TRUE(sink_->wait_grants(1));
  // Signals arrive in order: a lane change after an unrelated one proves the
  // unrelated one was seen and counted as nothing.
  mock_->set(testing::NmMockBus::kNmPath, testing::NmMockBus::kNm, "Connectivity", g_variant_new_uint32(2));
  // With the radio off, both lanes say RadioOff whatever the permissions are, so this change alone
  // does not alter them.
  mock_->set_permissions("no", "yes");
  // Now the lost permission shows: the lanes go from RadioOff to PermissionMissing, which is the
  // second and last change.
  mock_->set(testing::NmMockBus::kNmPath, testing::NmMockBus::kNm, "WirelessEnabled", g_variant_new_boolean(true));
  ASSERT_TRUE(sink_->wait_grants(2));
  EXPECT_EQ(sink_->grants(), 2);
  EXPECT_EQ(adapter().lane_states()[platform::kJoinApLane], Lane::disabled(R::PermissionMissing, E::Unassisted));
}

TEST_F(NmPeerWifi, HostingBringsUpAVolatileSharedAccessPointAndLeavingRemovesIt) {
  const std::string device = granted_device();
  // host_group polls on this same thread, so the test could not advance the clock meanwhile. The
  // address must be there for the first reading.
  mock_->give_address(device, "10.42.0.1", 24);
  auto group = adapter().host_group(7);
  ASSERT_TRUE(group) << format_qv_error(group.error());
  EXPECT_TRUE(std::regex_match(group->ssid, std::regex("QV-[0-9a-f]{8}")));
  // The key is 16 random bytes written as 32 hex characters.
  EXPECT_EQ(group->psk.size(), 32u);
  EXPECT_EQ(group->host_ip, "10.42.0.1");
  EXPECT_EQ(group->addressing, platform::GroupAddressing::HostDhcp);
  const auto calls = mock_->calls("AddAndActivateConnection2");
  ASSERT_EQ(calls.size(), 1u);
  // The profile names this process and the formation.
  const std::vector<std::string> parts = {"'mode': <'ap'>", "'method': <'shared'>", "'persist': <'volatile'>",
                                          "'id': <'quorvane-peer-wifi-" + platform::own_owner_tag() + "-7'>",
                                          "'key-mgmt': <'wpa-psk'>", "'autoconnect': <false>"};
  for (const std::string& part : parts) {
    EXPECT_TRUE(has(calls[0], part)) << part << " in " << calls[0];
  }
  // One profile while hosting and none after the leave shows that the group's profile is gone, not
  // merely inactive.
  EXPECT_EQ(mock_->connections().size(), 1u);
  ASSERT_TRUE(adapter().leave_group());
  EXPECT_TRUE(mock_->connections().empty());
  // A host's Up carries its own address alone, as it has no single peer to name.
  EXPECT_EQ(sink_->reports(), (std::vector<std::string>{"7 Forming", "7 Up { local_ip: \"10.42.0.1\", peer_ip: None, scope_id: None }",
                                                        "7 Down { reason: \"torn down\" }"}));
  // The first leave took the group out of the adapter, so the second returns success without a
  // report.
  EXPECT_TRUE(adapter().leave_group()) << "a second leave has nothing to do";
  EXPECT_EQ(sink_->reports().size(), 3u);
}

TEST_F(NmPeerWifi, AHostWithoutAccessPointModeIsRefusedBeforeAnyReport) {
  granted_device(false);
  auto group = adapter().host_group(3);
  ASSERT_FALSE(group);
  EXPECT_EQ(format_qv_error(group.error()), "transport error: peer-wifi host: this Wi-Fi device cannot be an access point");
  // The capability is tested before the formation begins, so not even Forming is sent.
  EXPECT_TRUE(sink_->reports().empty());
}

// Builds a join request with a fixed name and key. Leaving out joiner is right for DHCP and
// link-local; with StaticJoinerIp it gives a request that must be refused.
platform::GroupJoinRequest request(platform::GroupAddressing a, std::string host, std::optional<std::string> joiner = {}) {
  platform::GroupJoinRequest r;
  r.ssid = "QV-0badcafe";
  r.psk = platform::psk_of_text("0123456789abcdef");
  r.host_ip = std::move(host);
  r.addressing = a;
  r.joiner_ip = std::move(joiner);
  return r;
}

TEST_F(NmPeerWifi, JoinProfilesTakeTheAddressingTheGroupNames) {
  const std::string device = granted_device();
  struct Row {
    const char* name;
    platform::GroupJoinRequest req;
    std::vector<const char*> parts;
  };
  Row rows[] = {
      {"DHCP", request(platform::GroupAddressing::HostDhcp, "10.42.0.1"), {"'method': <'auto'>", "'mode': <'infrastructure'>"}},
      {"the joiner address", request(platform::GroupAddressing::StaticJoinerIp, "10.78.0.1", "10.78.0.2"),
       {"'method': <'manual'>", "'address': <'10.78.0.2'>", "'prefix': <uint32 24>"}},
      {"link-local only", request(platform::GroupAddressing::LinkLocal, "fe80::1"), {"'method': <'disabled'>", "'method': <'link-local'>"}},
  };
  std::uint64_t link = 10;
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the mock's call log so that the count of one below belongs to this row.
    mock_->mock(testing::NmMockBus::kNmPath, "ClearCalls", nullptr);
    // The link number goes 11, 12, 13, which gives each row's profile a name of its own.
    ASSERT_TRUE(adapter().join_group(std::move(row.req), ++link));
    const auto calls = mock_->calls("AddAndActivateConnection2");
    ASSERT_EQ(calls.size(), 1u);
    for (const char* part : row.parts) EXPECT_TRUE(has(calls[0], part)) << part << " in " << calls[0];
    EXPECT_TRUE(has(calls[0], "'persist': <'volatile'>") && has(calls[0], "'psk': <'0123456789abcdef'>"));
    // No address was given to the device, so the join is still waiting here. The leave raises the
    // generation, and that ends the worker which join_threads then collects.
    ASSERT_TRUE(adapter().leave_group());
    adapter().join_threads();
    EXPECT_TRUE(mock_->connections().empty()) << "the group's profile outlived the leave";
  }
}

TEST_F(NmPeerWifi, JoinChecksRefuseBeforeAnyReportOrProfile) {
  const std::string device = granted_device();
  mock_->add_profile("Cafe", "QV-5a5a5a5a", true);
  // Not saved, so a group of the same name may be joined: only saved networks have a password to
  // lose.
  mock_->add_profile("quorvane-peer-wifi-1", "QV-77777777", false);
  auto named = [](std::string ssid) {
    auto r = request(platform::GroupAddressing::HostDhcp, "10.42.0.1");
    r.ssid = std::move(ssid);
    return r;
  };
  struct Row {
    const char* name;
    platform::GroupJoinRequest req;
    const char* error;  // null: joined
  };
  Row rows[] = {
      {"link-local with an IPv4 host", request(platform::GroupAddressing::LinkLocal, "10.42.0.1"),
       "peer-wifi join: link-local group host 10.42.0.1 is not fe80::/10"},
      {"IPv4 group with an IPv6 host", request(platform::GroupAddressing::HostDhcp, "fe80::1"),
       "peer-wifi join: group host fe80::1 is not IPv4"},
      {"a static joiner without its address", request(platform::GroupAddressing::StaticJoinerIp, "10.78.0.1"),
       "peer-wifi join: this group gives the joiner no IPv4 address to take"},
      {"named like a saved network", named("QV-5a5a5a5a"),
       "peer-wifi join: this group is named after a Wi-Fi network already saved on this device — joining would "
       "overwrite that network's saved password, so the group is refused"},
      {"named like an unsaved profile", named("QV-77777777"), nullptr},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    mock_->mock(testing::NmMockBus::kNmPath, "ClearCalls", nullptr);
    // The sink is shared by all rows, so a refusal is proved by an unchanged count and not by an
    // empty list.
    const auto before = sink_->reports().size();
    auto joined = adapter().join_group(std::move(row.req), 5);
    if (!row.error) {
      EXPECT_TRUE(joined);
      ASSERT_TRUE(adapter().leave_group());
      continue;
    }
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().text, row.error);
    EXPECT_EQ(joined.error().kind, ErrorKind::Transport);
    EXPECT_EQ(sink_->reports().size(), before);
    // Together with the unchanged count this shows the refusal came before NetworkManager was
    // asked for anything.
    EXPECT_TRUE(mock_->calls("AddAndActivateConnection2").empty());
  }
}

TEST_F(NmPeerWifi, UpNeedsTheGroupInterfaceToHoldAnAddressInThePrefixOfTheHost) {
  struct Row {
    const char* name;
    std::optional<testing::NmMockBus::Address> wifi, other;  // the Wi-Fi device's address, another device's
    platform::GroupJoinRequest req;
    const char* report;
  };
  using A = testing::NmMockBus::Address;
  Row rows[] = {
      {"a /16 group", A{"10.42.7.9", 16, false}, {}, request(platform::GroupAddressing::HostDhcp, "10.42.0.1"),
       "1 Up { local_ip: \"10.42.7.9\", peer_ip: Some(\"10.42.0.1\"), scope_id: None }"},
      {"an address of another subnet", A{"192.168.1.5", 24, false}, {}, request(platform::GroupAddressing::HostDhcp, "10.42.0.1"),
       "1 Down { reason: \"peer-wifi join: no address on the 10.42.0.1 group subnet within 12s\" }"},
      {"the group's /24 on another interface", {}, A{"10.42.0.5", 24, false},
       request(platform::GroupAddressing::HostDhcp, "10.42.0.1"),
       "1 Down { reason: \"peer-wifi join: no address on the 10.42.0.1 group subnet within 12s\" }"},
      {"link-local", A{"fe80::2", 64, true}, {}, request(platform::GroupAddressing::LinkLocal, "fe80::1"),
       "1 Up { local_ip: \"fe80::2\", peer_ip: Some(\"fe80::1\"), scope_id: Some(1) }"},
      {"link-local with no address", {}, {}, request(platform::GroupAddressing::LinkLocal, "fe80::1"),
       "1 Down { reason: \"peer-wifi join: no link-local address on the Wi-Fi interface within 12s\" }"},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The old adapter is connected to the old mock, so it has to go before SetUp replaces that.
    // The new sink starts the row with an empty list, while the clock runs on.
    adapter_.reset();
    SetUp();
    sink_ = std::make_shared<RecordingSink>();
    const std::string device = granted_device();
    // The adapter resolves this name with if_nametoindex, so it must exist on the test machine.
    // The loopback interface has index 1 on Linux, hence the scope_id of Some(1).
    mock_->set(device, testing::NmMockBus::kDevice, "IpInterface", g_variant_new_string("lo"));
    if (row.wifi) mock_->give_address(device, row.wifi->address, row.wifi->prefix, row.wifi->v6);
    // Puts a matching address on a wired device, which must not count: the join looks only at the
    // interface that carries the group.
    if (row.other) mock_->give_address(mock_->add_ethernet_device(), row.other->address, row.other->prefix, row.other->v6);
    ASSERT_TRUE(adapter().join_group(std::move(row.req), 1));
    const bool gives_up = has(row.report, "Down");
    if (gives_up) {
      // The worker sets its deadline when it starts. Advancing before it sleeps on its first 250
      // ms step could put that deadline 12 s after the new time, where the clock would not arrive.
      ASSERT_TRUE(clock_.wait_for_sleeper(clock_.mono_ms() + 250));
      // Lands exactly on the deadline, which already counts as expired. The worker takes one last
      // reading and then gives up.
      clock_.advance(12'000);
    }
    ASSERT_TRUE(sink_->wait_reports(2));
    adapter().join_threads();
    EXPECT_EQ(sink_->reports(), (std::vector<std::string>{"1 Forming", row.report}));
    // The profile outlives a failed wait, so a leave is still needed after a Down.
    ASSERT_TRUE(adapter().leave_group());
    // A join that gave up has said Down once; leaving it says nothing more.
    EXPECT_EQ(sink_->reports().size(), gives_up ? 2u : 3u);
    if (!gives_up) EXPECT_EQ(sink_->reports().back(), "1 Down { reason: \"torn down\" }");
  }
}

TEST_F(NmPeerWifi, LeavingReactivatesThePreviousConnectionOnceUnlessAutoconnectDid) {
  for (const bool autoconnect : {false, true}) {
    SCOPED_TRACE(autoconnect ? "autoconnect brought it back" : "nothing came back");
    adapter_.reset();
    SetUp();
    const std::string device = granted_device();
    const std::string home = mock_->add_profile("Home", "HomeNet", true);
    // Makes Home the running connection before the join, so that the adapter records it as the one
    // to return to.
    mock_->activate(home, device);
    // This address lies in the host's /24, so the join ends at its first reading and join_threads
    // returns without the clock moving.
    mock_->give_address(device, "10.42.0.9", 24);
    ASSERT_TRUE(adapter().join_group(request(platform::GroupAddressing::HostDhcp, "10.42.0.1"), 2));
    adapter().join_threads();
    // Drops the activation made while setting up, which would otherwise be counted below.
    mock_->mock(testing::NmMockBus::kNmPath, "ClearCalls", nullptr);
    const std::uint64_t left_at = clock_.mono_ms();
    ASSERT_TRUE(adapter().leave_group());
    // Waits for the teardown to have seen no network and begun its first step, so the next lines
    // act during its wait.
    ASSERT_TRUE(clock_.wait_for_sleeper(left_at + 250));
    if (autoconnect) mock_->activate(home, device);
    // Reaches the 10 s limit. Without autoconnect the teardown now activates Home itself.
    clock_.advance(10'000);
    adapter().join_threads();
    const auto activations = mock_->calls("ActivateConnection");
    // One call is expected either way, from different sources: the teardown when nothing came
    // back, and the test's own activation when Home was already running, to which the teardown
    // adds none.
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_TRUE(has(activations[0], home));
  }
}

// A profile whose run is gone goes, and the group it kept up with it; a
// running instance's profile, a saved one and other programs' stay.
TEST_F(NmPeerWifi, TheCleanUpRemovesOnlyUnsavedProfilesOfThisProgramThatAStoppedRunLeft) {
  granted_device();
  const std::string prefix(kNmProfilePrefix);
  // A process that has ended, whose id no process has now.
  const pid_t ended = ::fork();
  // _exit leaves the child at once, without running the exit handlers and stream flushes it
  // inherited from the test process.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Reaping the child frees its id; an unreaped one would still be listed as a process.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Process 1 is running throughout, so it stands for another live owner. Its real start time
  // makes a valid tag, and the same time plus one makes the tag of an earlier process with a
  // reused id.
  const auto init_started = platform::process_start_ticks(1);
  ASSERT_TRUE(init_started);
  struct Row {
    std::string id;
    bool saved;
    bool removed;
  };
  const Row rows[] = {
      {prefix + platform::own_owner_tag() + "-4", false, false},                // this running process's
      {prefix + std::to_string(ended) + "-t12345-5", false, true},            // a killed run's
      {prefix + "1-t" + std::to_string(*init_started + 1) + "-6", false, true},  // its id taken by another process
      {prefix + "1-t" + std::to_string(*init_started) + "-7", false, false},     // a process still running
      {prefix + "3", false, true},                                            // a name without its owner
      {prefix + std::to_string(ended) + "-t1-9", true, false},                // saved: never ours to remove
      {"vpn-thing", false, false},
  };
  std::vector<std::string> kept;
  std::size_t removed = 0;
  for (const Row& row : rows) {
    const std::string path = mock_->add_profile(row.id, "QV-00000000", row.saved);
    if (!row.removed) kept.push_back(path);
    // A true adds one, so the rows come to 3: the ended process, the reused id and the name
    // without an owner.
    removed += row.removed;
  }
  // Its SSID looks like a group's, but the clean-up goes by profile id and saved state, so it
  // stays.
  const std::string cafe = mock_->add_profile("Cafe", "QV-1234abcd", true);
  kept.push_back(cafe);
  // Called directly and not through registration, so it has finished by the time the remaining
  // profiles are compared.
  EXPECT_EQ(adapter().remove_stale_profiles(), removed);
  EXPECT_EQ(mock_->connections(), kept);
}

}  // namespace nm_platform_test_detail
}  // namespace qv::desktop
