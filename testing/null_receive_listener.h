// A ReceiveListener that ignores everything, for tests whose receive side
// needs a listener but checks nothing it is told.
#pragma once

#include <cstdint>
#include <string>

#include "core/services/sessions/session_types/receive_listeners.h"

namespace qv::testing {

class NullReceiveListener final : public sessions::ReceiveListener {
 public:
  void on_incoming_session(sessions::IncomingSession) override {}
  void on_incoming_progress(sessions::TransferProgress) override {}
  void on_incoming_file_completed(std::string, std::string, std::string) override {}
  void on_receive_note(std::string) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_incoming_session_failed(std::string, QvError) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

}  // namespace qv::testing
