// SessionError: how a send or receive session failed. The sessions report it to
// their callers as a QvError (session_error_into_core); the kinds are fixed so
// that the shown text and the error code of each failure stay stable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/error.h"

namespace qv {

// In this order; the display text of each is given beside it ("{}" is the
// carried text).
enum class SessionErrorKind : std::uint8_t {
  Internal,                     // "{}"
  BadOwnTlsFingerprint,                 // "{} tlsCertFp not 32 bytes"
  Io,                           // "{}"
  SourceChanged,                // "source file changed during transfer ({})"
  DownloadDirNotWritable,    // "download folder not writable: {}"
  DownloadMove,                      // "{}"
  Handshake,                         // "{}"
  Transport,                    // "{}"
  ConnectionLost,               // "connection lost: {}"
  InternetSilent,           // "internet path went silent: {}"
  FileVerification,       // "file verification failed: {}"
  PeerCouldNotSave,             // "peer could not save: {}"
  UnknownDevice,                // "{}"
  Protocol,                     // "{}"
  NoUploadToken,                // fixed text
  Candidates,                    // "{}"
  RosterSyncUnsupported,        // fixed text
  ClipboardUnsupported,   // fixed text
  HelloReplay,                  // fixed text
  NoCertKexResponder,           // fixed text
  Admission,                   // "{}"
  FriendAclDenied,         // fixed text
  DeviceRevoked,                // fixed text
  BadSessionId,                 // fixed text
  NearbyHello,                  // "nearby hello: {}"
  TooManyConsentSessions,       // fixed text
  BadProgressFileId,            // fixed text
  NearbyReceiverRunning,        // fixed text
  NoNearbyReceiver,             // fixed text
  UnknownNearbySession,         // "unknown nearby session {}"
  NotAwaitingConsent,           // "nearby session {} is not awaiting consent ({})": session id, detail
  SessionClaimedTwice,                // "nearby session {} is claimed by more than one peer"
  InvalidArgument,              // "{}"
  BatchFile,                    // "batch file {}: {}": file index, the carried QvError's display form
  SendCancelled,                // fixed text
  NotKeptForRetry,              // fixed text
};

inline constexpr int kSessionErrorKindCount = 36;

// A value type; copies are independent.
struct SessionError {
  SessionErrorKind kind = SessionErrorKind::Internal;
  std::string text;     // the carried text; empty for the fixed-text kinds and BatchFile
  std::string detail;   // NotAwaitingConsent's second text
  std::size_t file_index = 0;          // BatchFile only
  std::optional<QvError> file_error;   // BatchFile only; set by batch_file()

  SessionError() = default;
  // For every kind but NotAwaitingConsent and BatchFile (use the factories). A
  // text given to a fixed-text kind is dropped.
  SessionError(SessionErrorKind k, std::string t = {});

  static SessionError not_awaiting_consent(std::string session_id, std::string detail);
  static SessionError batch_file(std::size_t index, QvError error);

  friend bool operator==(const SessionError&, const SessionError&) = default;
};

// The display text. Never fails.
std::string format_session_error(const SessionError& e);

// The QvError the sessions hand up: the display text under the kind's QvError
// kind; FileVerificationFailed gives its carried text alone (the QvError's own
// display adds the "file verification failed: " head); BatchFile gives the
// QvError it carries. Never fails.
QvError session_error_into_core(SessionError e);

// A QvError met inside a session as the session error that maps back onto the
// same kind and text (Transport, Protocol, Io, CertInvalid as Handshake,
// InvalidArgument, UnknownDevice; any other kind carried whole).
SessionError session_error_from_core(const QvError& e);

}  // namespace qv
