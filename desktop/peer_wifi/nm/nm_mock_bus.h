// A NetworkManager stand-in for the adapter's tests: python3-dbusmock's
// NetworkManager template on a private bus of its own (dbus-run-session),
// never the system bus (Debian's python3 carries the package, so the mock
// runs with /usr/bin/python3 whatever python3 the PATH finds), plus the calls a test makes to shape it. The
// template has no AddAndActivateConnection2 and no IP configurations; both
// are added here.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/dbus/gdbus_call.h"
#include "testing/qv-peer/peer_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {

// Owns a child process running a private bus with the mock on it, and one client connection to
// that bus. The constructor blocks until the mock holds NetworkManager's name or the wait runs
// out; a test should look at address() before anything else. The shaping methods then go through
// mock() to the template's control interface, while activate() and connections() use
// NetworkManager's own interfaces.
class NmMockBus {
 public:
  static constexpr const char* kNm = "org.freedesktop.NetworkManager";
  static constexpr const char* kNmPath = "/org/freedesktop/NetworkManager";
  // The control interface sits on the same objects as the NetworkManager ones; calls to it change
  // what the mock shows.
  static constexpr const char* kMock = "org.freedesktop.DBus.Mock";
  static constexpr const char* kDevice = "org.freedesktop.NetworkManager.Device";

  // The shell prints the bus address first, since the constructor reads it from the first line of
  // output, then starts the mock in the background. `cat` holds the shell open until its stdin
  // closes; after that the mock is killed and waited for, which lets dbus-run-session end too.
  NmMockBus()
      : process_({"dbus-run-session", "--", "sh", "-c",
                  "export DBUS_SYSTEM_BUS_ADDRESS=\"$DBUS_SESSION_BUS_ADDRESS\"; echo \"$DBUS_SESSION_BUS_ADDRESS\"; /usr/bin/python3 -m dbusmock --template networkmanager & m=$!; "
                  "cat >/dev/null; kill $m; wait"},
                 dir_ / "mock.log") {
    std::string address;
    process_.log().wait_until(
        [&](const peer_e2e::LineLog& l) {
          const auto t = l.text();
          if (t.empty()) return false;
          address = t.substr(0, t.find('\n'));
          return true;
        },
        10'000);
    if (address.empty()) return;
    platform::GErrorSlot e;
    // The message-bus flag makes GDBus send the Hello greeting, which a bus daemon demands before
    // it passes on other messages.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e.error);
    // A guard against a mock that never starts, not a timing bound.
    for (int i = 0; bus_ && i < 200 && !owned() && !process_.ended(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Set only once the name is owned, so a non-empty address means the mock answers. extend()
    // tests this very field and must therefore come after.
    if (owned()) address_ = address;
    extend();
  }
  ~NmMockBus() {
    if (bus_) g_object_unref(bus_);
    // End of input is the stop signal: it ends the `cat` in the shell script, whose next commands
    // kill the mock. Waiting without closing first would leave the script running.
    process_.close_stdin();
    process_.wait_exit(10'000);
  }

  // Empty when the mock could not be started.
  const std::string& address() const { return address_; }
  std::string log() const { return read_text(dir_ / "mock.log"); }

  // A failed call is recorded as a non-fatal test failure naming the method and the cause, and an
  // empty reference comes back, so the test itself goes on.
  platform::GVariantRef call(const std::string& path, const char* iface, const char* method, GVariant* params,
                             const GVariantType* reply = nullptr) const {
    std::string why;
    auto r = platform::gdbus_call(bus_, kNm, path.c_str(), iface, method, params, reply, &why);
    if (!r) ADD_FAILURE() << method << ": " << why;
    return r;
  }
  void mock(const std::string& path, const char* method, GVariant* params) const { call(path, kMock, method, params); }

  struct Address {
    std::string address;
    std::uint32_t prefix = 0;
    bool v6 = false;
  };

  // A wired device "eth0", not on any network.
  std::string add_ethernet_device() {
    auto r = call(kNmPath, kMock, "AddEthernetDevice", g_variant_new("(ssi)", "eth0", "eth0", 30), G_VARIANT_TYPE("(s)"));
    const gchar* path = nullptr;
    g_variant_get(r.get(), "(&s)", &path);
    std::string device = path;
    // "/" is NetworkManager's way of saying no configuration, so the device starts without an
    // address until give_address() points this property elsewhere.
    mock(device, "AddProperty", g_variant_new("(ssv)", kDevice, "Ip4Config", g_variant_new_object_path("/")));
    return device;
  }
  // A Wi-Fi device "wlan0" (AP capable unless told), not on any network.
  std::string add_wifi_device(bool ap = true) {
    auto r = call(kNmPath, kMock, "AddWiFiDevice", g_variant_new("(ssi)", "wlan0", "wlan0", 30), G_VARIANT_TYPE("(s)"));
    const gchar* path = nullptr;
    g_variant_get(r.get(), "(&s)", &path);
    // The "&s" pointer lies inside the reply `r`; this copy is what can be returned.
    std::string device = path;
    mock(device, "AddProperty", g_variant_new("(ssv)", kDevice, "Ip4Config", g_variant_new_object_path("/")));
    mock(device, "AddProperty", g_variant_new("(ssv)", kDevice, "Ip6Config", g_variant_new_object_path("/")));
    if (!ap) set(device, "org.freedesktop.NetworkManager.Device.Wireless", "WirelessCapabilities", g_variant_new_uint32(0x3f));
    return device;
  }
  // Sets a property and announces the change, as NetworkManager does.
  void set(const std::string& path, const char* iface, const char* name, GVariant* value) const {
    // The call goes to the manager object whatever is being changed; the target's path travels as
    // the first argument.
    mock(kNmPath, "SetProperty", g_variant_new("(sssv)", path.c_str(), iface, name, value));
  }
  void set_permissions(const std::string& control, const std::string& share) {
    // The last argument is Python that the mock runs on each call, its result being `ret`. Both
    // values are pasted between single quotes, so they must contain no quote or backslash, for
    // example "yes" or "auth".
    mock(kNmPath, "AddMethod",
         g_variant_new("(sssss)", kNm, "GetPermissions", "", "a{ss}",
                       ("ret = {'org.freedesktop.NetworkManager.network-control': '" + control +
                        "', 'org.freedesktop.NetworkManager.wifi.share.protected': '" + share + "'}")
                           .c_str()));
  }
  // Gives `device` an IP configuration holding `address`/`prefix` (IPv4, or IPv6 when `v6`).
  void give_address(const std::string& device, const std::string& address, std::uint32_t prefix, bool v6 = false) {
    // One counter serves both families, so paths never repeat: a first IPv4 address gets
    // IP4Config/1 and an IPv6 one after it IP6Config/2. A second call for the same device and
    // family makes a new object and moves the device's reference to it.
    const std::string config = std::string("/org/freedesktop/NetworkManager/IP") + (v6 ? "6" : "4") + "Config/" +
                               std::to_string(++configs_);
    GVariantBuilder one;
    g_variant_builder_init(&one, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&one, "{sv}", "address", g_variant_new_string(address.c_str()));
    g_variant_builder_add(&one, "{sv}", "prefix", g_variant_new_uint32(prefix));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
    // AddressData is an array of dictionaries, here with a single entry. Adding through the
    // builder pointer also ends `one`, so it needs no separate end call.
    g_variant_builder_add(&list, "a{sv}", &one);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "AddressData", g_variant_builder_end(&list));
    // The object must exist before the device refers to it: a reader that follows the announced
    // change looks up AddressData at this path straight away.
    mock(kNmPath, "AddObject",
         g_variant_new("(ss@a{sv}@a(ssss))", config.c_str(),
                       v6 ? "org.freedesktop.NetworkManager.IP6Config" : "org.freedesktop.NetworkManager.IP4Config",
                       g_variant_builder_end(&props), g_variant_new_array(G_VARIANT_TYPE("(ssss)"), nullptr, 0)));
    set(device, kDevice, v6 ? "Ip6Config" : "Ip4Config", g_variant_new_object_path(config.c_str()));
  }
  // A profile named `id` for the network `ssid`, saved or only in memory.
  std::string add_profile(const std::string& id, const std::string& ssid, bool saved) {
    auto added = call("/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings",
                      "AddConnection", profile_of(id, ssid), G_VARIANT_TYPE("(o)"));
    const gchar* path = nullptr;
    g_variant_get(added.get(), "(&o)", &path);
    std::string profile = path;
    if (!saved) {
      // Adds a helper method to the mock that flips the Unsaved property inside the mock's own
      // process, then calls it with the new profile's path. The profile is thus briefly shown as
      // the template created it.
      mock(kNmPath, "AddMethod", g_variant_new("(sssss)", kMock, "MarkUnsaved", "s", "",
                                               "objects[args[0]].Set('org.freedesktop.NetworkManager.Settings."
                                               "Connection', 'Unsaved', True)"));
      mock(kNmPath, "MarkUnsaved", g_variant_new("(s)", profile.c_str()));
    }
    return profile;
  }
  // The device runs `profile` now.
  void activate(const std::string& profile, const std::string& device) const {
    // The final "/" names no specific object, such as an access point.
    call(kNmPath, kNm, "ActivateConnection", g_variant_new("(ooo)", profile.c_str(), device.c_str(), "/"),
         G_VARIANT_TYPE("(o)"));
  }
  std::vector<std::string> connections() const {
    auto r = call("/org/freedesktop/NetworkManager/Settings", "org.freedesktop.NetworkManager.Settings",
                  "ListConnections", nullptr, G_VARIANT_TYPE("(ao)"));
    std::vector<std::string> out;
    GVariantIter* it = nullptr;
    g_variant_get(r.get(), "(ao)", &it);
    const gchar* p = nullptr;
    while (g_variant_iter_next(it, "&o", &p)) out.emplace_back(p);
    g_variant_iter_free(it);
    return out;
  }
  // The arguments of every call of `method` on the manager so far, printed.
  std::vector<std::string> calls(const char* method) const {
    auto r = call(kNmPath, kMock, "GetMethodCalls", g_variant_new("(s)", method), G_VARIANT_TYPE("(a(tav))"));
    std::vector<std::string> out;
    GVariant* list = g_variant_get_child_value(r.get(), 0);
    for (gsize i = 0; i < g_variant_n_children(list); ++i) {
      GVariant* one = g_variant_get_child_value(list, i);
      // Each entry is a timestamp and the argument list; only the list, child 1, is kept.
      GVariant* args = g_variant_get_child_value(one, 1);
      // FALSE leaves out the outer type only. GLib still annotates values nested in variants, so
      // an object path argument prints as <objectpath '/'> and a string as <'x'>. Expected texts
      // in tests have to match that.
      gchar* text = g_variant_print(args, FALSE);
      out.emplace_back(text);
      g_free(text);
      g_variant_unref(args);
      g_variant_unref(one);
    }
    g_variant_unref(list);
    return out;
  }

 private:
  bool owned() const {
    if (!bus_) return false;
    // Asks the bus daemon, which answers even before the mock is up. It goes round call() because
    // a failed try while polling is no test failure; it simply counts as not owned.
    auto r = platform::gdbus_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", kNm), G_VARIANT_TYPE("(b)"));
    gboolean b = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &b);
    return b;
  }
  // The manager's AddAndActivateConnection2 over the template's own pieces:
  // the profile is added unsaved and activated on the device at once.
  void extend() {
    if (address_.empty()) return;
    // The Python gets the profile, device and specific object as args[0] to args[2]; the options
    // in args[3] are ignored. Unsaved is set before activation, so the profile is already marked
    // when it becomes active.
    mock(kNmPath, "AddMethod",
         g_variant_new("(sssss)", kNm, "AddAndActivateConnection2", "a{sa{sv}}ooa{sv}", "ooa{sv}",
                       "conn = self.SettingsAddConnection(args[0])\n"
                       "objects[conn].Set('org.freedesktop.NetworkManager.Settings.Connection', 'Unsaved', True)\n"
                       "ac = self.activate_connection(self, conn, args[1], args[2])\n"
                       "ret = (conn, ac, {})\n"));
  }
  static GVariant* profile_of(const std::string& id, const std::string& ssid) {
    GVariantBuilder c;
    g_variant_builder_init(&c, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&c, "{sv}", "id", g_variant_new_string(id.c_str()));
    g_variant_builder_add(&c, "{sv}", "type", g_variant_new_string("802-11-wireless"));
    GVariantBuilder w;
    g_variant_builder_init(&w, G_VARIANT_TYPE("a{sv}"));
    // The SSID goes in as bytes with an explicit length, so "home" becomes four bytes without a
    // terminator, the "ay" form that profile_facts() looks up.
    g_variant_builder_add(&w, "{sv}", "ssid", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, ssid.data(), ssid.size(), 1));
    GVariantBuilder all;
    g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
    g_variant_builder_add(&all, "{sa{sv}}", "connection", &c);
    g_variant_builder_add(&all, "{sa{sv}}", "802-11-wireless", &w);
    // "@" inserts the finished dictionary as it is, and the parentheses wrap it in the
    // one-argument tuple a D-Bus call takes. The result is a floating reference, meant to be
    // handed straight to a call.
    return g_variant_new("(@a{sa{sv}})", g_variant_builder_end(&all));
  }
  static std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Must stay declared before process_: the log path given to the process is built from it, and
  // reverse destruction keeps the folder until the process object is gone.
  TempDir dir_;
  peer_e2e::PeerProcess process_;
  GDBusConnection* bus_ = nullptr;
  std::string address_;
  int configs_ = 0;
};

}  // namespace qv::testing
