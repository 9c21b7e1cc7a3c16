// The shared state of one running receiver: what every connection it accepts
// reaches through admission, its registries, its listener health and the
// identity generation it announces. It lives as long as its receiver; the
// core's receivers list holds it weakly.
#pragma once

#include <filesystem>
#include <memory>

#include "core/ports/transports/listener_health.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/receiver/receiver_registries.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/services/sessions/session_types/session_identity.h"

namespace qv::lan {
class LanDataServer;
}

namespace qv::sessions {

struct ReceiverContext {
  std::shared_ptr<AdmissionContext> admission;
  std::shared_ptr<ReceiverRegistries> registries;
  std::shared_ptr<ports::ListenerHealth> health;
  std::shared_ptr<IdentityGeneration> generation;
  // The data server whose TLS identity follows the generation (an account
  // change re-keys it).
  std::weak_ptr<lan::LanDataServer> data_server;
  std::shared_ptr<ReceiveListener> listener;
  std::filesystem::path download_dir;
  std::filesystem::path history_path;  // transfer_history.json of the data folder
};

}  // namespace qv::sessions
