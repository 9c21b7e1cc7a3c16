/*
 * Builds the two shared parts of the shell state, hands out the core handle and keeps the
 * process-wide quit-on-close flag.
 */
#include "desktop/state/core_state.h"

#include <atomic>

namespace qv::desktop {
namespace {

std::atomic<bool> g_quit_on_close{false};

}  // namespace

CoreState::CoreState()
    : recv_sessions(std::make_shared<RecvSessions>("recv_sessions lock")),
      peers(std::make_shared<LanPeers>("peers lock")) {}

CoreState::~CoreState() = default;

std::shared_ptr<session::CoreSession> session_handle(const CoreState& state) {
  // Returns a copy, so the caller's reference keeps the session alive after the lock is released.
  return state.session.with([](const auto& s) { return s; });
}

bool quit_on_close() { return g_quit_on_close.load(std::memory_order_acquire); }
void set_quit_on_close(bool on) { g_quit_on_close.store(on, std::memory_order_release); }

}  // namespace qv::desktop
