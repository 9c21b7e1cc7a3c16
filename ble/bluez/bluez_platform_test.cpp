// The radio actor over the BlueZ back-end against a fake org.bluez
// (testing/fake-bluez) on a private dbus-daemon this test starts.
#include "ble/bluez/bluez_platform.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/bluez/platform_radio.h"
#include "testing/eventually.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/recording_ble_reports.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::ble::bluez::detail_bluez_test {

using qv::testing::eventually;

// Pins the table from what a D-Bus lookup found to a manager state. The adapter and powered flags
// decide the result in the rows with a bus and no error name. A missing service reads the same as
// a missing adapter, while a denied call stays distinct.
TEST(BluezStates, WhatTheLookupFoundMapsToAManagerState) {
  struct Case {
    bool bus;
    const char* error;
    bool adapter;
    bool powered;
    gatt::ManagerState want;
  };
  const Case cases[] = {
      {true, "", true, true, gatt::ManagerState::PoweredOn},
      {true, "", true, false, gatt::ManagerState::PoweredOff},
      {true, "", false, false, gatt::ManagerState::Unsupported},
      {false, "", false, false, gatt::ManagerState::Unsupported},
      {true, "org.freedesktop.DBus.Error.ServiceUnknown", false, false, gatt::ManagerState::Unsupported},
      {true, "org.freedesktop.DBus.Error.AccessDenied", false, false, gatt::ManagerState::Unauthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(manager_state_of(c.bus, c.error, c.adapter, c.powered), c.want);
  }
  // Carries the denied case one step further, through the actor's own mapping, so that a bus
  // policy refusal ends as Denied and not as a radio that does not exist.
  EXPECT_EQ(actor::phase_of(manager_state_of(true, "org.freedesktop.DBus.Error.AccessDenied", false, false)),
            ports::RadioAvail::Denied);
}

// A private bus with the fake org.bluez on it, named to this process as its
// system bus, and a radio actor over the BlueZ back-end.
class FakeBluez {
 public:
  // Brings things up in dependency order: the daemon, whose address the rest needs, then the fake
  // on that bus, then the I/O thread, then the platform and radio. Failures here do not throw;
  // they show up as ready() returning false, so a test asserts ready() before anything else.
  explicit FakeBluez(const std::string& mode) {
    console_ = std::make_shared<Console>();
    // With --fork the daemon detaches and the launching process ends, so pclose below returns
    // while the bus keeps running. The address comes on the first output line and the pid on the
    // second, which is why the two reads must stay in this order.
    FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    char line[512];
    // fgets keeps the newline, and strcspn finds where to cut it, since an address with a trailing
    // newline would not be usable in the environment variable.
    if (p && std::fgets(line, sizeof line, p)) address_ = std::string(line, std::strcspn(line, "\n"));
    if (p && std::fgets(line, sizeof line, p)) daemon_pid_ = std::atoi(line);
    if (p) ::pclose(p);
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    // The fake is given the bus address explicitly in its environment, and its error output goes
    // to a file in the temporary directory. The mode string picks the behaviour the test wants,
    // such as "powered-off" or "flaky-connect".
    fake_.emplace(std::vector<std::string>{"/usr/bin/python3",
                                           testing::source_tree_path("testing/fake-bluez/fake_bluez.py").string(), mode},
                  dir_.path() / "fake.err", std::map<std::string, std::optional<std::string>>{
                                                {"DBUS_SYSTEM_BUS_ADDRESS", address_}});
    ready_ = fake_->ready().has_value();
    // The work guard is already in place, so run() does not return at once although nothing has
    // been posted yet.
    thread_ = std::thread([this] { io_.run(); });
    actor::RadioOptions o;
    o.disable_adapter = false;
    // The callback shares ownership of the console, not a pointer to the fixture, so a line
    // written late still has somewhere to go. The lock is needed because lines are added from the
    // radio while the test thread searches them.
    o.console = [c = console_](std::string_view line) {
      std::lock_guard l(c->mu);
      c->lines.emplace_back(line);
    };
    platform_ = BluezPlatform::create();
    radio = actor::RadioHandle::create(platform_, io_.get_executor(), system_wait_clock(), reports, o);
  }
  // Teardown runs in reverse. The radio and platform go first, while the bus and I/O thread still
  // exist; then the loop is stopped and its thread joined, because destroying a joinable
  // std::thread ends the process. The fake leaves before the daemon it is connected to.
  ~FakeBluez() {
    radio.reset();
    platform_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
    // Closing its input is what tells the fake's script to finish, so this has to come before
    // waiting for its exit.
    fake_->close_stdin();
    fake_->wait_exit();
    // The forked daemon has to be ended by pid. The check matters: kill with -1, the initial
    // value, would signal every process this user may signal, and with 0, what atoi gives for text
    // without a number, the whole process group of the test.
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  }
  bool ready() const { return ready_ && daemon_pid_ > 0; }
  const std::string& address() const { return address_; }
  // Waits for an exact event text. take() drains the recorder, so what it returns is kept in
  // seen_; an event that arrived while another was awaited is still found later. It follows that
  // saw() proves an event happened at some point, not that it came after the previous one.
  bool saw(const std::string& event) {
    return eventually([&] {
      for (auto& e : reports->take()) seen_.push_back(std::move(e));
      return std::find(seen_.begin(), seen_.end(), event) != seen_.end();
    });
  }

  // Whether a console line of the radio holds `needle` (once one does, when `wait`).
  bool console_has(const std::string& needle, bool wait = true) {
    // Shared by both modes: with wait it is retried until it holds, without it the lines present
    // now are searched once. The second form suits checks that a line is absent, which would
    // otherwise use up the full waiting time.
    const auto holds = [&] {
      std::lock_guard l(console_->mu);
      return std::any_of(console_->lines.begin(), console_->lines.end(),
                         [&](const std::string& s) { return s.find(needle) != std::string::npos; });
    };
    return wait ? eventually(holds) : holds();
  }

  std::shared_ptr<testing::RecordingBleReports> reports = std::make_shared<testing::RecordingBleReports>();
  std::shared_ptr<actor::RadioHandle> radio;

 private:
  // Held through a shared_ptr because the radio's console callback owns it too.
  struct Console {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Console> console_;
  testing::TempDir dir_;
  std::string address_;
  int daemon_pid_ = -1;
  std::optional<testing::peer_e2e::PeerProcess> fake_;
  bool ready_ = false;
  boost::asio::io_context io_;
  // Declared after io_, whose executor it takes, and before thread_, so the loop has work before a
  // thread can run it.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread thread_;
  std::shared_ptr<BluezPlatform> platform_;
  // Events already taken from the recorder, in arrival order; it grows for the life of the
  // fixture.
  std::vector<std::string> seen_;
};

// A synchronous call on the private bus; null on error.
GVariant* bus_call(GDBusConnection* bus, const char* dest, const char* path, const char* iface, const char* method,
                   GVariant* args, int timeout_ms = 5000) {
  // GDBus consumes a floating args value, so callers pass a fresh g_variant_new result and do not
  // release it. The returned reply is owned by the caller, who must unref it.
  return g_dbus_connection_call_sync(bus, dest, path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                     timeout_ms, nullptr, nullptr);
}

// Looks at the served side from two directions: the calls the fake adapter recorded, then the
// objects this process exported, read back over a second connection as bluetoothd would.
TEST(BluezPlatform, AdvertisingRegistersOneAdvertWithTheFoldedUuidAndOneApplication) {
  FakeBluez fake("adapter");
  ASSERT_TRUE(fake.ready());
  EXPECT_EQ(fake.radio->served_centrals_ceiling(), 1u);
  (void)fake.radio->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(fake.saw("advertising up"));
  // A connection of the test's own, separate from the platform's. The message bus flag makes GDBus
  // perform the Hello handshake, without which the connection has no unique name and cannot
  // address others on the bus.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      fake.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(bus);
  // What the fake adapter was asked.
  GVariant* calls = bus_call(bus, "org.bluez", "/org/bluez/hci0", "org.freedesktop.DBus.Mock", "GetCalls", nullptr);
  ASSERT_TRUE(calls);
  gchar* text = g_variant_print(calls, FALSE);
  const std::string asked(text);
  g_free(text);
  g_variant_unref(calls);
  // Counts occurrences in the printed call log. The searched text includes the quotes, so a name
  // matches as a whole string and not as part of a longer one.
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = asked.find(what); at != std::string::npos; at = asked.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("'RegisterAdvertisement'"), 1u) << asked;
  EXPECT_EQ(count("'RegisterApplication'"), 1u) << asked;
  // What this program exported: found under every name on the bus.
  GVariant* names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr);
  ASSERT_TRUE(names);
  std::string advert, app;
  GVariantIter* it = nullptr;
  // The iterator is allocated here and freed after the loop. With "&s" each name is borrowed from
  // the names value, which therefore has to stay referenced until the loop is done.
  g_variant_get(names, "(as)", &it);
  const gchar* name = nullptr;
  // Other names may not answer at once (the fake's own script blocks on its
  // input): each is asked briefly.
  while (advert.empty() && g_variant_iter_next(it, "&s", &name)) {
    // Unique names start with a colon. Well-known names are passed over because their owners are
    // listed under unique names as well, and the test's own connection has nothing exported to ask
    // for.
    if (name[0] != ':' || std::string_view(name) == g_dbus_connection_get_unique_name(bus)) continue;
    // A connection without this object answers with an error, which bus_call turns into null, and
    // the search moves on. The 300 ms limit bounds the wait on a peer that does not answer.
    if (GVariant* a = bus_call(bus, name, "/com/quorvane/ble/advert0", "org.freedesktop.DBus.Properties", "GetAll",
                               g_variant_new("(s)", "org.bluez.LEAdvertisement1"), 300)) {
      gchar* t = g_variant_print(a, FALSE);
      advert = t;
      g_free(t);
      g_variant_unref(a);
    }
    if (advert.empty()) continue;
    if (GVariant* m = bus_call(bus, name, "/com/quorvane/ble", "org.freedesktop.DBus.ObjectManager",
                               "GetManagedObjects", nullptr)) {
      gchar* t = g_variant_print(m, FALSE);
      app = t;
      g_free(t);
      g_variant_unref(m);
    }
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  g_object_unref(bus);
  // The last eight UUID bytes, 01 to 08, are the last eight bytes of the tag passed to
  // start_advertising.
  EXPECT_NE(advert.find("'ServiceUUIDs': <['c6e90005-0b1e-4101-0102-030405060708']>"), std::string::npos) << advert;
  EXPECT_NE(advert.find("'Type': <'peripheral'>"), std::string::npos) << advert;
  EXPECT_EQ(advert.find("LocalName"), std::string::npos) << advert;
  // The service, RX and TX identifiers, one for each object that GetManagedObjects lists.
  for (const char* uuid : {"c6e90002-0b1e-4d54-9b2e-7f3c0c6e9d00", "c6e90003-0b1e-4d54-9b2e-7f3c0c6e9d00",
                           "c6e90004-0b1e-4d54-9b2e-7f3c0c6e9d00"}) {
    EXPECT_NE(app.find(uuid), std::string::npos) << uuid << " in " << app;
  }
}

TEST(BluezPlatform, ARemoteDevicesAdvertBecomesASighting) {
  FakeBluez fake("adapter");
  ASSERT_TRUE(fake.ready());
  (void)fake.radio->start_scan();
  EXPECT_TRUE(fake.saw("sighting 11:22:33:44:55:66 020102030405060708 -60"));
}

// What the fake recorded of calls on one of its objects, as text.
std::string fake_calls(const std::string& address, const char* path) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return {};
  std::string out;
  if (GVariant* calls = bus_call(bus, "org.bluez", path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr)) {
    gchar* t = g_variant_print(calls, FALSE);
    out = t;
    g_free(t);
    g_variant_unref(calls);
  }
  g_object_unref(bus);
  return out;
}

// The fake's TX characteristic notifies `value`.
void fake_notifies(const std::string& address, const char* path, std::string_view value) {
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(bus);
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&props, "{sv}", "Value",
                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1));
  // Updating the mock's Value property makes it emit PropertiesChanged, which is how BlueZ
  // delivers a notification to a subscribed client. The builder is consumed by g_variant_new and
  // needs no clearing.
  GVariant* r = bus_call(bus, "org.bluez", path, "org.freedesktop.DBus.Mock", "UpdateProperties",
                         g_variant_new("(sa{sv})", "org.bluez.GattCharacteristic1", &props));
  EXPECT_TRUE(r);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
}

// Follows one dial from end to end. The first sighting comes from the advert with its signal
// strength of -60; the second carries the tag read over the link and has 0 in that place.
TEST(BluezPlatform, ADialResolvesReadsTheTagSubscribesAndCarriesFramesBothWays) {
  FakeBluez fake("adapter");
  ASSERT_TRUE(fake.ready());
  const std::string peer = "11:22:33:44:55:66";
  const std::string service = "/org/bluez/hci0/dev_11_22_33_44_55_66/service0001";
  (void)fake.radio->start_scan();
  ASSERT_TRUE(fake.saw("sighting " + peer + " 020102030405060708 -60"));
  (void)fake.radio->connect(peer);
  EXPECT_TRUE(fake.saw("sighting " + peer + " 020909090909090909 0")) << "the tag the fake publishes";
  ASSERT_TRUE(fake.saw("up " + peer + " " + peer + " central 185"));
  (void)fake.radio->send(peer, {'p', 'i', 'n', 'g'});
  // send() returns before the write has reached the fake, so the log is polled. The bytes 0x70,
  // 0x69, 0x6e, 0x67 are "ping" as GVariant prints them.
  EXPECT_TRUE(eventually([&] {
    return fake_calls(fake.address(), (service + "/char0002").c_str()).find("'WriteValue', [<[byte 0x70, 0x69, 0x6e, 0x67]>") !=
           std::string::npos;
  })) << fake_calls(fake.address(), (service + "/char0002").c_str());
  fake_notifies(fake.address(), (service + "/char0003").c_str(), "pong");
  EXPECT_TRUE(fake.saw("frame " + peer + " pong"));
}

// A central's write to our RX as bluetoothd makes it, then our TX's
// notification back, seen on the bus.
TEST(BluezPlatform, ALostConnectionIsRetriedAsTransientARefusalIsNot) {
  const std::string peer = "11:22:33:44:55:66";
  // Each mode gets a fixture of its own, so events and console lines from one run cannot satisfy
  // the expectations of the other.
  for (const std::string mode : {"flaky-connect", "refused-connect"}) {
    SCOPED_TRACE(mode);
    FakeBluez fake(mode);
    ASSERT_TRUE(fake.ready());
    (void)fake.radio->start_scan();
    ASSERT_TRUE(fake.saw("sighting " + peer + " 020102030405060708 -60"));
    (void)fake.radio->connect(peer);
    if (mode == "flaky-connect") {
      // Two lost attempts are announced before the link comes up, so both retry lines must appear
      // along with the final up event.
      EXPECT_TRUE(fake.console_has("transient, retrying (attempt 1 of 3)"));
      EXPECT_TRUE(fake.console_has("transient, retrying (attempt 2 of 3)"));
      EXPECT_TRUE(fake.saw("up " + peer + " " + peer + " central 185"));
    } else {
      // A retry would have been said before the dial was given up.
      EXPECT_TRUE(fake.saw("dial-failed " + peer));
      EXPECT_FALSE(fake.console_has("transient, retrying", false));
    }
  }
}

TEST(BluezPlatform, TheServedSideTakesWritesAndNotifiesBack) {
  FakeBluez fake("adapter");
  ASSERT_TRUE(fake.ready());
  (void)fake.radio->start_advertising({0x02, 1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(fake.saw("advertising up"));
  // The context is pushed before subscribing because GDBus delivers signal callbacks in the
  // subscriber's thread-default context. The callback thus runs on this thread, when ctx is
  // iterated below, and notified needs no lock.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      fake.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  ASSERT_TRUE(bus);
  // Our exported application answers under the name that registered it.
  std::string ours;
  GVariant* names = bus_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                             nullptr);
  ASSERT_TRUE(names);
  GVariantIter* it = nullptr;
  g_variant_get(names, "(as)", &it);
  const gchar* name = nullptr;
  while (ours.empty() && g_variant_iter_next(it, "&s", &name)) {
    if (name[0] != ':' || std::string_view(name) == g_dbus_connection_get_unique_name(bus)) continue;
    if (GVariant* a = bus_call(bus, name, "/com/quorvane/ble/advert0", "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", "org.bluez.LEAdvertisement1", "Type"), 300)) {
      ours = name;
      g_variant_unref(a);
    }
  }
  g_variant_iter_free(it);
  g_variant_unref(names);
  ASSERT_FALSE(ours.empty());
  std::string notified;
  // Filtered by sender, interface, signal and path, so just the TX characteristic of this program
  // can fill notified.
  const guint watch = g_dbus_connection_signal_subscribe(
      bus, ours.c_str(), "org.freedesktop.DBus.Properties", "PropertiesChanged", "/com/quorvane/ble/service0/char1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer out) {
        // The signal's parameters are the interface name, the changed properties and the
        // invalidated names; child 1 is the changed dictionary. The lookup gives null when Value
        // is absent or not a byte array, and such a signal is ignored.
        GVariant* changed = g_variant_get_child_value(params, 1);
        if (GVariant* v = g_variant_lookup_value(changed, "Value", G_VARIANT_TYPE_BYTESTRING)) {
          gsize n = 0;
          const char* bytes = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
          static_cast<std::string*>(out)->assign(bytes, n);
          g_variant_unref(v);
        }
        g_variant_unref(changed);
      },
      &notified, nullptr);
  const std::string central = "11:22:33:44:55:66";
  // Builds the call as bluetoothd makes it, with the central named by its device path and the
  // link's MTU in the options. The handler subtracts 3 from 185 and hands on 182 as the longest
  // update, while the up event expected below shows 185.
  auto write = [&](std::string_view value) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "device", g_variant_new_object_path("/org/bluez/hci0/dev_11_22_33_44_55_66"));
    g_variant_builder_add(&options, "{sv}", "mtu", g_variant_new_uint16(185));
    return bus_call(bus, ours.c_str(), "/com/quorvane/ble/service0/char0", "org.bluez.GattCharacteristic1",
                    "WriteValue",
                    g_variant_new("(@aya{sv})",
                                  g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1),
                                  &options));
  };
  // StartNotify carries no device, so it cannot announce a central by itself. The central first
  // becomes known through the device option of the write that follows.
  GVariant* started = bus_call(bus, ours.c_str(), "/com/quorvane/ble/service0/char1", "org.bluez.GattCharacteristic1",
                               "StartNotify", nullptr);
  ASSERT_TRUE(started);
  g_variant_unref(started);
  GVariant* answered = write("hello");
  ASSERT_TRUE(answered) << "the write is answered once the actor accepts it";
  g_variant_unref(answered);
  EXPECT_TRUE(fake.saw("up " + central + " " + central + " peripheral 185"));
  EXPECT_TRUE(fake.saw("frame " + central + " hello"));
  (void)fake.radio->send(central, {'b', 'a', 'c', 'k'});
  // The inner loop runs whatever is ready without blocking, which lets the signal callback fill
  // notified before each comparison.
  EXPECT_TRUE(eventually([&] {
    while (g_main_context_iteration(ctx, FALSE)) {
    }
    return notified == "back";
  }));
  g_dbus_connection_signal_unsubscribe(bus, watch);
  g_object_unref(bus);
  // The context must be popped on the thread that pushed it, and before the reference is given up.
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

TEST(BluezPlatform, TheAdaptersStateIsThePhase) {
  const std::pair<const char*, ports::RadioAvail> cases[] = {
      {"adapter", ports::RadioAvail::Available},
      {"powered-off", ports::RadioAvail::Off},
      {"no-adapter", ports::RadioAvail::NoApi},
  };
  for (auto [mode, phase] : cases) {
    SCOPED_TRACE(mode);
    FakeBluez fake(mode);
    ASSERT_TRUE(fake.ready());
    (void)fake.radio->start_scan();
    // Checks the phase twice, as the reported event and as the getter, so the two cannot drift
    // apart.
    EXPECT_TRUE(fake.saw(std::string("phase ") + std::string(ports::radio_avail_name(phase))));
    EXPECT_EQ(fake.radio->phase(), phase);
  }
}

TEST(BluezPlatform, TheProgramsRadioIsBluezOnlyWithAnAdapter) {
  for (auto [mode, backend] : {std::pair{"adapter", "bluez"}, std::pair{"no-adapter", "none"}}) {
    SCOPED_TRACE(mode);
    FakeBluez fake(mode);
    ASSERT_TRUE(fake.ready());
    ::unsetenv("QV_BLE_HUB");
    // This context is never run: the choice of back-end is made synchronously, and the test looks
    // at nothing beyond it.
    boost::asio::io_context io;
    auto chosen = make_platform_radio(io.get_executor(), system_wait_clock(), {});
    EXPECT_EQ(chosen.backend, backend);
    // The conversion to std::string compares the text; two plain char pointers would be compared
    // by address.
    EXPECT_EQ(chosen.radio != nullptr, std::string(backend) == "bluez");
  }
}

}  // namespace qv::ble::bluez::detail_bluez_test
