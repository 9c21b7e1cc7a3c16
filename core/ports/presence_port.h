// What the settings need of presence: the signalling connection and the
// presence heartbeat. The presence service fills the session's slot; until it
// does, the presence effect of set_presence_online only logs. Called from
// plain threads; implementations must be thread-safe.
#pragma once

#include "core/domain/error.h"

namespace qv {

class PresencePort {
 public:
  virtual ~PresencePort() = default;
  // The live signalling client, opened on demand ("no signal server configured").
  virtual Status signal_client_or_connect() = 0;
  // Replaces a running heartbeat with a new one; refuses on a revoked device
  // or while presence is off.
  virtual Status start_heartbeat() = 0;
  virtual void stop_heartbeat() = 0;
  // Presence off: lets the signalling connection go, at once when no peer
  // transfer is in flight, else once none is (their relayed lines run over
  // it). Never blocks.
  virtual void disconnect_signal_server_after_transfers() = 0;
};

}  // namespace qv
