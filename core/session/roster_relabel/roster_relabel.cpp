#include "core/session/roster_relabel/roster_relabel.h"

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/services/accounts/link_state.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace qv::session {
namespace roster_relabel_detail {

constexpr std::size_t kNameCapBytes = 63;

// At most `cap` bytes of `s`, never splitting a UTF-8 sequence.
std::string cut_on_char(const std::string& s, std::size_t cap) {
  if (s.size() <= cap) return s;
  std::size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace roster_relabel_detail

std::vector<std::pair<std::string, std::string>> roster_names(CoreSession& core,
                                                              const std::vector<identity::SignedCertBody>& roster) {
  const accounts::LinkState link = accounts::load_link_state(core);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : roster) {
    auto body = identity::decode_cert_body(entry.body);
    if (!body) continue;
    std::string id = identity::key_id_hex(body->did);
    std::string name = body->name;
    if (auto f = link.profile.fields.find("device." + id + ".display_name");
        f != link.profile.fields.end() && !f->second.value.empty()) {
      name = roster_relabel_detail::cut_on_char(f->second.value, roster_relabel_detail::kNameCapBytes);
    }
    out.emplace_back(std::move(id), std::move(name));
  }
  return out;
}

void RosterRelabel::on_roster_updated(std::vector<identity::SignedCertBody> roster) {
  if (auto core = core_.lock()) {
    if (auto routing = nearby::session_nearby_routing_if_made(*core)) {
      routing->registry().relabel_roster(roster_names(*core, roster));
    }
  }
  if (shell_) shell_->on_roster_updated(std::move(roster));
}

void RosterRelabel::on_account_revoked(std::string account_id, std::string handle) {
  if (shell_) shell_->on_account_revoked(std::move(account_id), std::move(handle));
}

}  // namespace qv::session
