#include "core/services/sessions/receiver/core_receive_history.h"

#include "core/session/core_session.h"
#include "core/session/transfer_history.h"

namespace qv::sessions {

ReceiveHistoryFactory core_receive_history(session::CoreSession& core) {
  // A receive may outlive the core (its connection runs on after a stop):
  // rows of a receive that ends after the core went are not written.
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  return [weak](const std::string& session_id, const std::string& device_id, std::optional<std::string> account_id,
                std::optional<std::string> name) {
    return std::make_shared<ReceiveHistory>(
        session_id, ReceiveHistoryPeer{device_id, std::move(account_id), std::move(name)}, HistoryPathClass::LanDirect,
        [weak](session::TransferHistoryRecord row) -> Status {
          auto core = weak.lock();
          if (!core) return fail(ErrorKind::Internal, "transfer history: the core session is gone");
          return session::persist_transfer_history(*core, std::move(row));
        });
  };
}

}  // namespace qv::sessions
