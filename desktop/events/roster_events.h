// The roster device view (the JSON form in which the front end sees one
// device of the own account), its builder from a certificate, and the shell's
// RosterListener ("onRosterUpdated", "onAccountRevoked").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/services/accounts/roster_listener.h"
#include "desktop/events/app_handle.h"

namespace qv {
class JsonObjectWriter;
}
namespace qv::enroll {
class PeerCompatRecord;
}

namespace qv::desktop {

struct RosterDeviceView {
  std::uint32_t v = 0;
  std::string device_key;   // 64 lowercase hex
  std::string device_id;    // key_id_hex of the device key
  std::string account_key;  // 64 lowercase hex
  std::string name;
  std::string device_type;
  std::int64_t enrolled_at = 0;
  bool is_self = false;
  std::int64_t last_active_at = 0;
  std::uint64_t last_active_at_rev = 0;
  std::string last_active_at_writer;
  std::optional<std::string> avatar;
  std::optional<std::string> device_type_hint;
  std::optional<std::string> os;
  bool needs_update = false;

  friend bool operator==(const RosterDeviceView&, const RosterDeviceView&) = default;
};

// The view of a certificate body, the fields it does not carry at their
// defaults; the body's decode error when the bytes are not a CertBody.
Result<RosterDeviceView> roster_view_from_cert(crypto::ByteView cert_body, bool is_self);

// needsUpdate: false for this device or without a record; else true exactly
// when the device has an entry of level 0.
void complete_needs_update(RosterDeviceView& view, const enroll::PeerCompatRecord* compat);

// {"v","deviceKey","deviceId","accountKey","name","deviceType","enrolledAt",
//  "isSelf","last_active_at","last_active_at_rev","last_active_at_writer",
//  "avatar","deviceTypeHint","os","needsUpdate"}
Status write_roster_view(std::string& out, const RosterDeviceView& view);
// A JSON array of views.
Status write_roster_views(std::string& out, const std::vector<RosterDeviceView>& views);

// What the roster listener asks of the core while the core is alive.
class RosterViewSource {
 public:
  virtual ~RosterViewSource() = default;
  // This device's id, or none when it cannot be read.
  virtual std::optional<std::string> self_device_id() = 0;
  virtual const enroll::PeerCompatRecord* peer_compat() = 0;
};

// The views of the "onRosterUpdated" payload: undecodable certificates
// skipped; isSelf by `self_id`; needsUpdate completed from `compat`.
std::vector<RosterDeviceView> roster_event_views(const std::vector<identity::SignedCertBody>& roster,
                                                 const std::optional<std::string>& self_id,
                                                 const enroll::PeerCompatRecord* compat);

// The shell's RosterListener. `source` gives a live view of the core for one
// call (nullptr when the core is gone: every view then has isSelf and
// needsUpdate false).
class ShellRosterListener final : public accounts::RosterListener {
 public:
  using SourceFn = std::function<std::shared_ptr<RosterViewSource>()>;
  ShellRosterListener(std::shared_ptr<AppHandle> app, SourceFn source)
      : app_(std::move(app)), source_(std::move(source)) {}

  void on_roster_updated(std::vector<identity::SignedCertBody> roster) override;
  void on_account_revoked(std::string account_id, std::string handle) override;

 private:
  std::shared_ptr<AppHandle> app_;
  SourceFn source_;
};

}  // namespace qv::desktop
