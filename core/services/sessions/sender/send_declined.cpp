#include "core/services/sessions/sender/send_declined.h"

#include <string_view>

namespace qv::sessions {

bool send_was_declined(const QvError& e) {
  constexpr std::string_view kDeclinedHead = "the transfer was declined: ";
  return e.kind == ErrorKind::Transport && e.text.starts_with(kDeclinedHead);
}

}  // namespace qv::sessions
