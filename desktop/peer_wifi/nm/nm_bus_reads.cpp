/*
 * Turns NetworkManager's variant-typed D-Bus answers into plain optional values. The typed
 * property readers share one pattern: fetch, check the variant's type, and give none both for a
 * failed read and for a wrong type, so a caller cannot tell the two apart. The address and profile
 * readers build on them, following object references and unpacking nested dictionaries. No state
 * is kept between calls, so facts read one after another may come from different moments.
 */
#include "desktop/peer_wifi/nm/nm_bus_reads.h"

#include "core/platform/dbus/gdbus_call.h"

namespace qv::desktop::nm_bus {

std::optional<std::string> prop_text(GDBusConnection* bus, const std::string& path, const char* iface,
                                     const char* name) {
  auto v = platform::gdbus_property(bus, kNm, path.c_str(), iface, name);
  if (!v) return std::nullopt;
  // Both types share one GLib getter, which accepts no numbers or containers; the check keeps a
  // value of another type from reaching it.
  if (g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v->get(), G_VARIANT_TYPE_OBJECT_PATH))
    return std::string(g_variant_get_string(v->get(), nullptr));
  return std::nullopt;
}
std::optional<guint32> prop_u32(GDBusConnection* bus, const std::string& path, const char* iface, const char* name) {
  auto v = platform::gdbus_property(bus, kNm, path.c_str(), iface, name);
  if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(v->get());
}
std::optional<bool> prop_bool(GDBusConnection* bus, const std::string& path, const char* iface, const char* name) {
  auto v = platform::gdbus_property(bus, kNm, path.c_str(), iface, name);
  if (!v || !g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
  return g_variant_get_boolean(v->get()) != FALSE;
}
std::optional<std::string> prop_object(GDBusConnection* bus, const std::string& path, const char* iface,
                                       const char* name) {
  auto p = prop_text(bus, path, iface, name);
  if (!p || *p == "/" || p->empty()) return std::nullopt;
  return p;
}
std::vector<NmAddress> addresses_of(GDBusConnection* bus, const std::string& device, bool ipv6) {
  // Two hops: the device names its configuration object, and that object holds the addresses. A
  // device whose reference is "/" ends here with an empty list.
  auto config = prop_object(bus, device, kDeviceIface, ipv6 ? "Ip6Config" : "Ip4Config");
  if (!config) return {};
  auto data = platform::gdbus_property(bus, kNm, config->c_str(), ipv6 ? kIp6Iface : kIp4Iface, "AddressData");
  return data ? nm_address_data(data->get()) : std::vector<NmAddress>{};
}

std::vector<std::string> object_list(GVariant* reply) {
  std::vector<std::string> out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(ao)", &iter);
  // "&o" lends a pointer into the reply instead of allocating, so nothing is freed per item;
  // emplace_back makes the copy that outlives the reply.
  const gchar* path = nullptr;
  while (g_variant_iter_next(iter, "&o", &path)) out.emplace_back(path);
  g_variant_iter_free(iter);
  return out;
}

std::optional<ProfileFacts> profile_facts(GDBusConnection* bus, const std::string& path) {
  platform::GVariantRef settings = platform::gdbus_call(bus, kNm, path.c_str(), kConnectionIface, "GetSettings",
                                                        nullptr, G_VARIANT_TYPE("(a{sa{sv}})"));
  if (!settings) return std::nullopt;
  ProfileFacts f;
  GVariant* all = g_variant_get_child_value(settings.get(), 0);
  GVariant* connection = g_variant_lookup_value(all, "connection", G_VARIANT_TYPE("a{sv}"));
  if (connection) {
    const gchar* id = nullptr;
    if (g_variant_lookup(connection, "id", "&s", &id)) f.id = id;
    g_variant_unref(connection);
  }
  GVariant* wireless = g_variant_lookup_value(all, "802-11-wireless", G_VARIANT_TYPE("a{sv}"));
  if (wireless) {
    GVariant* ssid = g_variant_lookup_value(wireless, "ssid", G_VARIANT_TYPE("ay"));
    if (ssid) {
      gsize n = 0;
      const auto* bytes = static_cast<const char*>(g_variant_get_fixed_array(ssid, &n, 1));
      // An SSID is raw bytes with no terminator, so the length comes from the array. The copy must
      // happen before the unref below, as the bytes belong to `ssid`.
      f.ssid = std::string(bytes, n);
      g_variant_unref(ssid);
    }
    g_variant_unref(wireless);
  }
  g_variant_unref(all);
  const auto flags = prop_u32(bus, path, kConnectionIface, "Flags");
  // Either source is enough: with Unsaved false or unreadable, flags of 0x4 still give true (0x4 &
  // 0x5 is 0x4), while 0x2 gives false.
  f.unsaved = prop_bool(bus, path, kConnectionIface, "Unsaved").value_or(false) ||
              (flags && (*flags & (kConnectionFlagUnsaved | kConnectionFlagVolatile)) != 0);
  return f;
}

}  // namespace qv::desktop::nm_bus
