// One attempt of an accepted offer's send, shared by the supervisor that
// waits for it and the send that carries it: how far the send got, and the
// session it opened. A send that reached data may have delivered, so the
// supervisor neither abandons it early nor retries it as if it never
// started; an attempt once abandoned refuses to start a session opened
// after it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"

namespace qv::session {

enum class AttemptPhase { Started, ReachedData, SessionRegistered, Abandoned };

class PostAcceptAttempt {
 public:
  // A data rung carries the attempt; only an attempt still just started moves.
  void mark_reached_data() {
    state_.with([](State& s) {
      if (s.phase == AttemptPhase::Started) s.phase = AttemptPhase::ReachedData;
    });
  }
  // The send opened the attempt's session (32 lowercase hex). Transport
  // "post-accept attempt abandoned — its data session is not started" once
  // the supervisor gave the attempt up.
  Status start_session(std::string_view session_id) {
    return state_.with([&](State& s) -> Status {
      if (s.phase == AttemptPhase::Abandoned) {
        return fail(ErrorKind::Transport, "post-accept attempt abandoned \xE2\x80\x94 its data session is not started");
      }
      s.session_id = std::string(session_id);
      s.phase = AttemptPhase::SessionRegistered;
      return {};
    });
  }
  // Ends the attempt for good; the session it registered, if any.
  std::optional<std::string> abandon() {
    return state_.with([](State& s) {
      s.phase = AttemptPhase::Abandoned;
      return s.session_id;
    });
  }
  AttemptPhase phase() const {
    return state_.with([](const State& s) { return s.phase; });
  }

 private:
  struct State {
    AttemptPhase phase = AttemptPhase::Started;
    std::optional<std::string> session_id;
  };
  NamedMutex<State> state_{"post accept attempt lock"};
};

}  // namespace qv::session
