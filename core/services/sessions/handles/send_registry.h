// The live send sessions, found by id, and the handle whose release removes
// a session again. A session's peer gets its peer_transfer row while the
// session is live.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/sessions/state/sender_session.h"

namespace qv::sessions {

class SendSessions {
 public:
  // At most one session per id: a second registration replaces the first.
  void insert(std::shared_ptr<SenderSession> session);
  void remove(std::string_view session_id_text);
  std::shared_ptr<SenderSession> find(std::string_view session_id_text) const;
  std::size_t size() const;
  // The live sessions, in id order.
  std::vector<std::shared_ptr<SenderSession>> snapshot() const;

 private:
  NamedMutex<std::map<std::string, std::shared_ptr<SenderSession>, std::less<>>> map_{"send_sessions lock"};
};

// What an open returns for one registered session; dropping it unregisters
// the session once (removing by id) and clears the peer's row.
class SendSessionHandle {
 public:
  SendSessionHandle() = default;
  SendSessionHandle(std::shared_ptr<SenderSession> session, std::weak_ptr<SendSessions> registry);
  SendSessionHandle(SendSessionHandle&& other) noexcept;
  SendSessionHandle& operator=(SendSessionHandle&& other) noexcept;
  SendSessionHandle(const SendSessionHandle&) = delete;
  SendSessionHandle& operator=(const SendSessionHandle&) = delete;
  ~SendSessionHandle();

  const std::string& session_id_text() const { return session_id_text_; }
  const std::shared_ptr<SenderSession>& session() const { return session_; }

 private:
  void release();

  std::string session_id_text_;
  std::shared_ptr<SenderSession> session_;
  std::weak_ptr<SendSessions> registry_;
  std::optional<std::string> release_peer_;
  std::shared_ptr<sm::PeerTransferTable> peer_transfer_;
};

// Sets the peer's row for a live session (Active, Paused or Resuming) and
// stores the session under its id.
SendSessionHandle register_send_session(const std::shared_ptr<SendSessions>& registry,
                                        std::shared_ptr<SenderSession> session);

}  // namespace qv::sessions
