/*
 * Turns a rung's QvError into the ladder's next move. The kind is checked first and the text
 * second, so the same words under another kind count as final. walk_send_ladder branches on these
 * answers, which makes the matched texts a contract with the code that raises the errors:
 * rewording one there silently turns a fall-through into a final failure.
 */
#include "core/services/nearby/ladder/rung_error_class.h"

#include <string_view>

#include "core/services/nearby/errors/nearby_error.h"

namespace qv::nearby {

namespace detail_rung_error_class {

// Shared by classify_rung_error and is_silent_exchange_error, so a candidate exchange called
// silent also moves on to the next rung.
constexpr std::string_view kCandidatesSilent = "peer did not return candidates within";
constexpr std::string_view kCandidatesWireFailed = "control wire failed during the candidate exchange";

bool starts(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace detail_rung_error_class
using namespace detail_rung_error_class;

std::uint8_t classify_rung_error(const QvError& e) {
  const std::string_view t = e.text;
  switch (e.kind) {
    case ErrorKind::Protocol:
      if (t.size() >= 19 && starts(t, "trust-lane mismatch")) return kRungErrorLaneMismatch;
      // Searched anywhere in the text, because a lane name can come first, as in "same-account
      // KEX: no session-ack after hello retransmits".
      if (holds(t, kNoSessionAckAfterRetransmits) || holds(t, "peer wire is still serving a previous session") ||
          holds(t, kNoCertKexResponder)) {
        return kRungErrorNextRung;
      }
      return kRungErrorFinal;
    case ErrorKind::Transport:
      if (starts(t, kCandidatesSilent) || starts(t, kCandidatesWireFailed) || starts(t, "direct wi-fi link not formed")) {
        return kRungErrorNextRung;
      }
      return kRungErrorFinal;
    default:
      return kRungErrorFinal;
  }
}

bool is_silent_exchange_error(const QvError& e) {
  const std::string_view t = e.text;
  if (e.kind == ErrorKind::Protocol) return holds(t, kNoSessionAckAfterRetransmits);
  if (e.kind == ErrorKind::Transport) return starts(t, kCandidatesSilent) || starts(t, kCandidatesWireFailed);
  return false;
}

bool is_no_data_path_error(const QvError& e) {
  return e.kind == ErrorKind::Transport && (starts(e.text, "no local data path") || starts(e.text, "no direct link possible"));
}

}  // namespace qv::nearby
