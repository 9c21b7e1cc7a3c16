// A SendListener that ignores everything: for a send nobody watches (a
// clipboard serve in the background) and for tests and benches whose send
// needs a listener but checks nothing it is told.
#pragma once

#include <cstdint>
#include <string>

#include "core/services/sessions/session_types/send_listener.h"

namespace qv::sessions {

class NullSendListener final : public SendListener {
 public:
  void on_progress(TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override {}
  void on_send_note(std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override {}
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, QvError) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, GuidedStep) override {}
  void on_send_note_pair(std::string, std::string) override {}
  void on_transfer_cancelled(std::string, bool) override {}
};

}  // namespace qv::sessions
