// What the debug snapshot reads of a core session: its device id, boot seal
// salt, the core's peer-transfer table and the section providers its
// services registered (a section whose service was never made shows its
// empty form). Lives for one snapshot; the session must outlive it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/session/introspect/introspect_core_view.h"

namespace qv::session {
class CoreSession;
}

namespace qv::introspect {

class SessionIntrospectView final : public IntrospectCoreView {
 public:
  explicit SessionIntrospectView(session::CoreSession& c);
  std::optional<std::string> current_device_id() const override;
  BootSealSalt boot_seal_salt() const override;
  const sm::PeerTransferTable& peer_transfer_table() const override { return *table_; }
  const IntrospectProviders& introspect_providers() const override;

 private:
  session::CoreSession& c_;
  std::shared_ptr<sm::PeerTransferTable> table_;
};

}  // namespace qv::introspect
