#include "core/services/sessions/receiver/core_receive_history.h"

#include "core/session/transfer_history.h"

namespace qv::sessions {

ReceiveHistoryFactory core_receive_history(session::CoreSession& core) {
  return [&core](const std::string& session_id, const std::string& device_id, std::optional<std::string> account_id,
                 std::optional<std::string> name) {
    return std::make_shared<ReceiveHistory>(
        session_id, ReceiveHistoryPeer{device_id, std::move(account_id), std::move(name)}, HistoryPathClass::LanDirect,
        [&core](session::TransferHistoryRecord row) { return session::persist_transfer_history(core, std::move(row)); });
  };
}

}  // namespace qv::sessions
