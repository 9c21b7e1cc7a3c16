#include "core/session/friends/contact_save.h"

#include "core/obs/log.h"
#include "core/session/core_session.h"
#include "core/session/store_file.h"

namespace qv::friends {

Status save_contacts(session::CoreSession& core) {
  return core.friends().contacts_write.with([&](std::monostate&) -> Status {
    const auto account = core.identity().current_account_id();
    const std::string bytes = core.friends().contacts.with([&](ContactStore& s) {
      if (account && !account->text().empty()) s.owner_account = account->text();
      return encode_contact_store(s);
    });
    return session::write_store_file(core.data_dir(), kContactsFile, bytes, "write contacts");
  });
}

ContactAdmission admit_synced_contacts(session::CoreSession& core, const VersionedJsonFields& incoming) {
  auto pass = core.friends().contacts.with([&](ContactStore& s) { return admit_synced_contact_fields(s, incoming); });
  if (auto saved = save_contacts(core); !saved)
    log::warn(kFriendsLogTarget, "persist synced contacts failed", {{"error", saved.error().text}});
  return pass;
}

}  // namespace qv::friends
