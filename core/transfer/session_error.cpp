/*
 * Turns session errors into messages and converts them to and from the core error type. One table,
 * indexed by kind, holds the message pattern and the core kind it becomes; the constructor, the
 * formatter and the conversion to core all read it. BatchFile stands apart: it carries an index
 * and a whole core error instead of text.
 */
#include "core/transfer/session_error.h"

#include <array>
#include <initializer_list>
#include <string_view>

namespace qv {
namespace {

using K = SessionErrorKind;

struct KindInfo {
  std::string_view display;  // "{}" stands for the carried text(s)
  ErrorKind becomes;         // unused for BatchFile
};

// Rows are found by position, so they must follow the order of SessionErrorKind. The array size
// rejects an extra row, but with one missing the code still compiles: the rows after the gap shift
// up and the last entry has an empty pattern.
constexpr std::array<KindInfo, kSessionErrorKindCount> kKinds{{
    {"{}", ErrorKind::Internal},
    {"{} tlsCertFp not 32 bytes", ErrorKind::Internal},
    {"{}", ErrorKind::Io},
    {"source file changed during transfer ({})", ErrorKind::Io},
    {"download folder not writable: {}", ErrorKind::Io},
    {"{}", ErrorKind::Io},
    {"{}", ErrorKind::CertInvalid},
    {"{}", ErrorKind::Transport},
    {"connection lost: {}", ErrorKind::Transport},
    {"internet path went silent: {}", ErrorKind::Transport},
    {"file verification failed: {}", ErrorKind::TransferVerificationFailed},
    {"peer could not save: {}", ErrorKind::Transport},
    {"{}", ErrorKind::UnknownDevice},
    {"{}", ErrorKind::Protocol},
    {"no upload token for file", ErrorKind::Protocol},
    {"{}", ErrorKind::Protocol},
    {"roster-sync not supported on a Nearby receiver", ErrorKind::Protocol},
    {"shared clipboard not supported on this receiver", ErrorKind::Protocol},
    {"session-hello replay: session_id already seen within the C.1 TTL window", ErrorKind::Protocol},
    {"no cert-KEX responder is armed on this receiver", ErrorKind::Protocol},
    {"{}", ErrorKind::Protocol},
    {"friend session targets a device not in this friend's device ACL", ErrorKind::VerificationFailed},
    {"device revoked on this account", ErrorKind::VerificationFailed},
    {"bad session id", ErrorKind::Protocol},
    {"nearby hello: {}", ErrorKind::Protocol},
    {"too many in-flight Nearby consent sessions (receiver bound)", ErrorKind::Protocol},
    {"bad file id in progress-query", ErrorKind::Protocol},
    {"nearby receiver already running", ErrorKind::Protocol},
    {"no running Nearby receiver to drive a BLE session", ErrorKind::Protocol},
    {"unknown nearby session {}", ErrorKind::Protocol},
    {"nearby session {} is not awaiting consent ({})", ErrorKind::Protocol},
    {"nearby session {} is claimed by more than one peer", ErrorKind::Protocol},
    {"{}", ErrorKind::InvalidArgument},
    {"batch file {}: {}", ErrorKind::Internal},
    {"send session cancelled", ErrorKind::Transport},
    {"send not kept for retry", ErrorKind::InvalidArgument},
}};

const KindInfo& info(K k) { return kKinds[static_cast<std::size_t>(k)]; }

// BatchFile has placeholders too, but they take the index and the inner error, not text.
bool carries_text(K k) { return k != K::BatchFile && info(k).display.find("{}") != std::string_view::npos; }

// Fills each "{}" of `pattern` with the next of `args`, in order.
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string out;
  auto arg = args.begin();
  for (std::size_t i = 0; i < pattern.size();) {
    // Inserted text is not scanned again, so a "{}" inside a file name stays as it is. Once args
    // run out, further pairs are copied literally.
    if (pattern.compare(i, 2, "{}") == 0 && arg != args.end()) {
      out += *arg++;
      i += 2;
    } else {
      out += pattern[i++];
    }
  }
  return out;
}

}  // namespace

SessionError::SessionError(SessionErrorKind k, std::string t) : kind(k) {
  // For a fixed message such as "bad session id" the argument is dropped and text stays empty.
  if (carries_text(k)) text = std::move(t);
}

SessionError SessionError::not_awaiting_consent(std::string session_id, std::string detail) {
  // The constructor takes one text, so the second placeholder's value is set afterwards: "s1" and
  // "done" give "nearby session s1 is not awaiting consent (done)".
  SessionError e(K::NotAwaitingConsent, std::move(session_id));
  e.detail = std::move(detail);
  return e;
}

SessionError SessionError::batch_file(std::size_t index, QvError error) {
  SessionError e(K::BatchFile);
  e.file_index = index;
  e.file_error = std::move(error);
  return e;
}

std::string format_session_error(const SessionError& e) {
  std::string_view pattern = info(e.kind).display;
  if (e.kind == K::BatchFile) {
    const std::string index = std::to_string(e.file_index);
    // Without an inner error, index 3 reads "batch file 3: " with nothing after it.
    const std::string inner = e.file_error ? format_qv_error(*e.file_error) : std::string{};
    return fill(pattern, {index, inner});
  }
  // A pattern with one placeholder takes text and leaves detail unread.
  return fill(pattern, {e.text, e.detail});
}

QvError session_error_into_core(SessionError e) {
  switch (e.kind) {
    case K::BatchFile:
      // The file index is lost here; the caller gets the inner error unchanged.
      if (e.file_error) return std::move(*e.file_error);
      return QvError(ErrorKind::Internal, format_session_error(e));
    case K::FileVerification:
      // Passes on the bare text, without the "file verification failed: " prefix that
      // format_session_error adds.
      return QvError(ErrorKind::TransferVerificationFailed, std::move(e.text));
    default:
      return QvError(info(e.kind).becomes, format_session_error(e));
  }
}

SessionError session_error_from_core(const QvError& e) {
  switch (e.kind) {
    case ErrorKind::Transport:
      return SessionError(K::Transport, e.text);
    case ErrorKind::Protocol:
      return SessionError(K::Protocol, e.text);
    case ErrorKind::Io:
      return SessionError(K::Io, e.text);
    case ErrorKind::CertInvalid:
      return SessionError(K::Handshake, e.text);
    case ErrorKind::InvalidArgument:
      return SessionError(K::InvalidArgument, e.text);
    case ErrorKind::UnknownDevice:
      return SessionError(K::UnknownDevice, e.text);
    case ErrorKind::Internal:
      return SessionError(K::Internal, e.text);
    default:
      // Kinds without a case above, such as VerificationFailed, are wrapped whole, so
      // session_error_into_core gives back the same kind and text. No file position is known here,
      // so the index is 0 and the message starts with "batch file 0: ".
      return SessionError::batch_file(0, e);
  }
}

}  // namespace qv
