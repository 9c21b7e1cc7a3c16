#include "core/session/roster_relabel/roster_devices.h"

#include "core/domain/utf8.h"
#include "core/identity/key_id.h"
#include "core/services/accounts/link_state.h"
#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"

namespace qv::session {

namespace detail_roster_devices {

// A synced name of this many bytes or more is cut below it.
constexpr std::size_t kDisplayNameBytes = 64;

// The longest prefix of `s` below `limit` bytes that ends on a character boundary.
std::string_view cut_below(std::string_view s, std::size_t limit) {
  if (s.size() < limit) return s;
  std::size_t end = limit - 1;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string display_name_in(CoreSession& session, const accounts::LinkState& link, std::string_view id,
                            std::string_view fallback) {
  if (auto own = session.identity().current_device_id(); own && own->text() == id) return std::string(fallback);
  auto f = link.profile.fields.find("device." + std::string(id) + ".display_name");
  if (f == link.profile.fields.end()) return std::string(fallback);
  const std::string_view name = cut_below(trim_unicode_space(f->second.value), kDisplayNameBytes);
  return name.empty() ? std::string(fallback) : std::string(name);
}

}  // namespace detail_roster_devices

std::string device_display_name(CoreSession& session, std::string_view id, std::string_view fallback) {
  return detail_roster_devices::display_name_in(session, accounts::load_link_state(session), id, fallback);
}

std::vector<OwnDeviceView> roster_device_views(CoreSession& session, const std::vector<identity::SignedCertBody>& roster) {
  const accounts::LinkState link = accounts::load_link_state(session);
  std::vector<OwnDeviceView> out;
  for (const auto& entry : roster) {
    auto body = identity::decode_cert_body(entry.body);
    if (!body) continue;
    std::string id = identity::key_id_hex(body->did);
    std::string name = detail_roster_devices::display_name_in(session, link, id, body->name);
    out.push_back(OwnDeviceView{std::move(id), std::move(name)});
  }
  return out;
}

std::vector<OwnDeviceView> list_roster_devices(CoreSession& session) {
  auto members = accounts::session_roster_members(session);
  if (!members) return {};
  return roster_device_views(session, *members);
}

}  // namespace qv::session
