#include "desktop/peer_wifi/nm/nm_profiles.h"

#include <arpa/inet.h>

#include <array>

namespace qv::desktop {
namespace nm_profiles_detail {

void add(GVariantBuilder* section, const char* key, GVariant* value) {
  g_variant_builder_add(section, "{sv}", key, value);
}

GVariant* strings(std::initializer_list<const char*> items) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const char* s : items) g_variant_builder_add(&b, "s", s);
  return g_variant_builder_end(&b);
}

// An address in network order: 4 bytes for IPv4, 16 for IPv6; none for other text.
std::optional<std::vector<unsigned char>> address_bytes(const std::string& text) {
  std::array<unsigned char, 16> buf{};
  if (inet_pton(AF_INET, text.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.begin() + 4);
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) == 1) return std::vector<unsigned char>(buf.begin(), buf.end());
  return std::nullopt;
}

}  // namespace nm_profiles_detail

GVariant* nm_profile_settings(const NmProfile& p) {
  using namespace nm_profiles_detail;
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("a{sa{sv}}"));
  auto section = [&](const char* name, auto&& fill) {
    GVariantBuilder s;
    g_variant_builder_init(&s, G_VARIANT_TYPE("a{sv}"));
    fill(&s);
    g_variant_builder_add(&all, "{sa{sv}}", name, &s);
  };
  section("connection", [&](GVariantBuilder* s) {
    add(s, "id", g_variant_new_string(p.id.c_str()));
    add(s, "type", g_variant_new_string("802-11-wireless"));
    add(s, "autoconnect", g_variant_new_boolean(FALSE));
  });
  section("802-11-wireless", [&](GVariantBuilder* s) {
    add(s, "ssid", g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.ssid.data(), p.ssid.size(), 1));
    add(s, "mode", g_variant_new_string(p.access_point ? "ap" : "infrastructure"));
  });
  if (!p.psk.empty()) {
    section("802-11-wireless-security", [&](GVariantBuilder* s) {
      add(s, "key-mgmt", g_variant_new_string("wpa-psk"));
      add(s, "psk", g_variant_new_string(p.psk.c_str()));
      if (p.access_point) {
        add(s, "proto", strings({"rsn"}));
        add(s, "pairwise", strings({"ccmp"}));
        add(s, "group", strings({"ccmp"}));
      }
    });
  }
  section("ipv4", [&](GVariantBuilder* s) {
    add(s, "method", g_variant_new_string(p.ipv4_method.c_str()));
    if (p.ipv4_address) {
      GVariantBuilder list;
      g_variant_builder_init(&list, G_VARIANT_TYPE("aa{sv}"));
      GVariantBuilder one;
      g_variant_builder_init(&one, G_VARIANT_TYPE("a{sv}"));
      add(&one, "address", g_variant_new_string(p.ipv4_address->c_str()));
      add(&one, "prefix", g_variant_new_uint32(24));
      g_variant_builder_add(&list, "a{sv}", &one);
      add(s, "address-data", g_variant_builder_end(&list));
    }
  });
  section("ipv6", [&](GVariantBuilder* s) { add(s, "method", g_variant_new_string(p.ipv6_method.c_str())); });
  return g_variant_builder_end(&all);
}

std::vector<NmAddress> nm_address_data(GVariant* value) {
  std::vector<NmAddress> out;
  if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE("aa{sv}"))) return out;
  GVariantIter it;
  g_variant_iter_init(&it, value);
  GVariant* entry = nullptr;
  while ((entry = g_variant_iter_next_value(&it))) {
    const gchar* address = nullptr;
    guint32 prefix = 0;
    if (g_variant_lookup(entry, "address", "&s", &address) && g_variant_lookup(entry, "prefix", "u", &prefix)) {
      out.push_back({address, prefix});
    }
    g_variant_unref(entry);
  }
  return out;
}

bool prefix_contains(const NmAddress& address, const std::string& host) {
  using nm_profiles_detail::address_bytes;
  const auto a = address_bytes(address.address);
  const auto h = address_bytes(host);
  if (!a || !h || a->size() != h->size() || address.prefix > a->size() * 8) return false;
  for (std::uint32_t bit = 0; bit < address.prefix; ++bit) {
    const unsigned mask = 0x80u >> (bit % 8);
    if (((*a)[bit / 8] & mask) != ((*h)[bit / 8] & mask)) return false;
  }
  return true;
}

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool is_link_local_ipv6(const std::string& text) {
  in6_addr a{};
  return inet_pton(AF_INET6, text.c_str(), &a) == 1 && a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80;
}

}  // namespace qv::desktop
