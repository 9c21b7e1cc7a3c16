// Any text as the value of a synced contact field (the account sync carries
// it from other devices): it decodes within the read rules or not at all, its
// encoding gives the same contact back, and
// the two gates that read it answer without crashing. What the reader of the
// written form takes, the general JSON reader reads the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/services/friends/canonical_contact_value.h"
#include "core/services/friends/synced_contact.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto written = qv::friends::read_canonical_contact_value("acct", text)) {
    QV_FUZZ_CHECK(qv::friends::contact_from_json_value("acct", text) == written);
  }
  if (auto c = qv::friends::contact_from_sync_value("acct", text)) {
    QV_FUZZ_CHECK(c->device_acl.size() <= 256);
    for (const auto& id : c->device_acl) QV_FUZZ_CHECK(!id.empty() && id.size() <= 128);
    // What was read is written back whole: the value decodes to the same contact.
    QV_FUZZ_CHECK(qv::friends::contact_from_sync_value("acct", qv::friends::contact_to_sync_value(*c)) == *c);
  }
  qv::VersionedJsonFields fields;
  fields["contact.acct"] = qv::VersionedJsonField{std::string(text), 1, 0, "w"};
  const bool gate = qv::friends::contact_gate(fields, "acct", "me");
  const bool listed = qv::friends::synced_acl_admits_device(fields, "acct", "me");
  QV_FUZZ_CHECK(!listed || gate);  // a friend who lists this device passes the gate
  return 0;
}
