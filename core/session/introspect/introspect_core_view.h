// What the introspection snapshot needs of an open core session. The core
// session implements it; its state stays its own business.
//
// Every call may run on the snapshot's thread while every service is active;
// each takes at most the lock it names, and none changes anything.
#pragma once

#include <optional>
#include <string>

#include "core/session/introspect/control_seal_section.h"

namespace qv::sm {
class PeerTransferTable;
}

namespace qv::introspect {

struct IntrospectProviders;

class IntrospectCoreView {
 public:
  virtual ~IntrospectCoreView() = default;

  // This device's id (`current_device_id`, read under the identity state
  // lock), or none while the device has no identity yet.
  virtual std::optional<std::string> current_device_id() const = 0;
  // The session's boot seal salt. Shown only as a fingerprint.
  virtual BootSealSalt boot_seal_salt() const = 0;
  // The session's `peer_transfer` table.
  virtual const sm::PeerTransferTable& peer_transfer_table() const = 0;
  // The section providers the session's subsystems registered.
  virtual const IntrospectProviders& introspect_providers() const = 0;
};

}  // namespace qv::introspect
