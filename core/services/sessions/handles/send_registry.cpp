/*
 * Keeps send sessions in a locked map and ties each registration to a move-only handle.
 * Registering sets the peer's transfer row for a live session, stores the session and returns the
 * handle; releasing the handle removes the id and clears the row. The handle refers to the
 * registry weakly, so it does not keep the registry alive.
 */
#include "core/services/sessions/handles/send_registry.h"

#include "core/domain/sm/peer_transfer_table.h"

namespace qv::sessions {

void SendSessions::insert(std::shared_ptr<SenderSession> session) {
  std::string id = session->session_id_text;
  // Holds the displaced session until the lock is released, so that a last reference is not
  // destroyed under it.
  std::shared_ptr<SenderSession> replaced;
  map_.with([&](auto& m) {
    auto& slot = m[id];
    replaced = std::exchange(slot, std::move(session));
  });
}

void SendSessions::remove(std::string_view session_id_text) {
  std::shared_ptr<SenderSession> gone;
  map_.with([&](auto& m) {
    if (auto it = m.find(session_id_text); it != m.end()) {
      gone = std::move(it->second);
      m.erase(it);
    }
  });
}

std::shared_ptr<SenderSession> SendSessions::find(std::string_view session_id_text) const {
  return map_.with([&](const auto& m) -> std::shared_ptr<SenderSession> {
    auto it = m.find(session_id_text);
    return it == m.end() ? nullptr : it->second;
  });
}

std::size_t SendSessions::size() const {
  return map_.with([](const auto& m) { return m.size(); });
}

// Members are initialised in declaration order: the id is read before the session is moved, and
// the peer and table come from the stored session_. The peer is fixed here, so release clears the
// row of the peer known at this moment.
SendSessionHandle::SendSessionHandle(std::shared_ptr<SenderSession> session, std::weak_ptr<SendSessions> registry)
    : session_id_text_(session->session_id_text),
      session_(std::move(session)),
      registry_(std::move(registry)),
      release_peer_(session_->state.with([](SenderSessionState& st) { return st.peer_device_id; })),
      peer_transfer_(session_->peer_transfer) {}

SendSessionHandle::SendSessionHandle(SendSessionHandle&& other) noexcept { *this = std::move(other); }

SendSessionHandle& SendSessionHandle::operator=(SendSessionHandle&& other) noexcept {
  if (this != &other) {
    // Unregisters the session held so far, which would otherwise stay in the map without a handle.
    release();
    session_id_text_ = std::move(other.session_id_text_);
    session_ = std::move(other.session_);
    registry_ = std::move(other.registry_);
    release_peer_ = std::move(other.release_peer_);
    peer_transfer_ = std::move(other.peer_transfer_);
    other.session_.reset();
  }
  return *this;
}

SendSessionHandle::~SendSessionHandle() { release(); }

void SendSessionHandle::release() {
  // A null session marks an empty, moved-from or released handle, so the cleanup runs once.
  if (!session_) return;
  if (auto registry = registry_.lock()) registry->remove(session_id_text_);
  if (release_peer_ && peer_transfer_) {
    peer_transfer_->clear(*release_peer_, sm::PeerTransferRole::Sender, session_id_text_);
  }
  session_.reset();
}

SendSessionHandle register_send_session(const std::shared_ptr<SendSessions>& registry,
                                        std::shared_ptr<SenderSession> session) {
  // Peer and state are read under one lock, so they belong together.
  auto [peer, state] = session->state.with([](SenderSessionState& st) { return std::pair(st.peer_device_id, st.state); });
  const bool live = state == SessionState::Active || state == SessionState::Paused || state == SessionState::Resuming;
  if (peer && live && session->peer_transfer) {
    session->peer_transfer->set(*peer, sm::PeerTransferRole::Sender, session->session_id_text);
  }
  // The row is set first, so whoever finds a live session in the map also finds its peer marked.
  registry->insert(session);
  return SendSessionHandle(std::move(session), registry);
}

}  // namespace qv::sessions

namespace qv::sessions {

// The copied pointers keep the sessions alive for the caller even if they are removed meanwhile.
std::vector<std::shared_ptr<SenderSession>> SendSessions::snapshot() const {
  return map_.with([](const auto& m) {
    std::vector<std::shared_ptr<SenderSession>> out;
    out.reserve(m.size());
    for (const auto& [id, s] : m) out.push_back(s);
    return out;
  });
}

}  // namespace qv::sessions
