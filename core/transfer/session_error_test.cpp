/*
 * Holds each SessionErrorKind to its display text, to the QvError it converts into and to that
 * error's code, so a reworded text or a moved enumerator fails here. The first test runs a table
 * with one row per kind through format_session_error, session_error_into_core and qv_error_code in
 * turn. The second covers what the table leaves out: braces inside carried text, text handed to a
 * fixed-text kind, and a batch file's inner error coming back whole.
 */
#include "core/transfer/session_error.h"

#include <gtest/gtest.h>

#include "core/domain/error_code.h"

namespace qv {
namespace {

using S = SessionErrorKind;
using K = ErrorKind;

TEST(SessionError, DisplayTextsAndConversions) {
  // display and text are separate because two kinds convert to less than they show:
  // FileVerification shows "file verification failed: a.txt" but carries "a.txt", and BatchFile
  // shows its index and the inner error's head but carries "disk full". Both views point at string
  // literals, so they stay valid as long as the table does.
  struct Case {
    SessionError e;
    std::string_view display;
    K kind;                 // of the converted QvError
    std::string_view text;  // its carried text
    // The ErrorKind alone does not settle the code: under K::Io a failed read gives 0x1802 and an
    // unwritable download folder 0x1804. qv_error_code is handed only the converted QvError, so
    // whatever tells such rows apart has to survive the conversion.
    ErrorCode code;         // and its error code
  };
  // Rows stand in enumerator order, because the loop compares each row's index with its kind.
  // NotAwaitingConsent and BatchFile go through their factories, since the plain constructor takes
  // one text and cannot fill detail, file_index or file_error.
  const Case cases[] = {
      {{S::Internal, "boom"}, "boom", K::Internal, "boom", 0x1002},
      {{S::BadOwnTlsFingerprint, "peer hello"}, "peer hello tlsCertFp not 32 bytes", K::Internal, "peer hello tlsCertFp not 32 bytes", 0x1002},
      {{S::Io, "read failed"}, "read failed", K::Io, "read failed", 0x1802},
      {{S::SourceChanged, "a.txt"}, "source file changed during transfer (a.txt)", K::Io, "source file changed during transfer (a.txt)", 0x1802},
      {{S::DownloadDirNotWritable, "/dl"}, "download folder not writable: /dl", K::Io, "download folder not writable: /dl", 0x1804},
      {{S::DownloadMove, "rename"}, "rename", K::Io, "rename", 0x1802},
      {{S::Handshake, "pin mismatch"}, "pin mismatch", K::CertInvalid, "pin mismatch", 0x1701},
      {{S::Transport, "refused"}, "refused", K::Transport, "refused", 0x2001},
      {{S::ConnectionLost, "eof"}, "connection lost: eof", K::Transport, "connection lost: eof", 0x2901},
      {{S::InternetSilent, "ice"}, "internet path went silent: ice", K::Transport, "internet path went silent: ice", 0x2301},
      {{S::FileVerification, "a.txt"}, "file verification failed: a.txt", K::TransferVerificationFailed, "a.txt", 0x1901},
      {{S::PeerCouldNotSave, "disk full"}, "peer could not save: disk full", K::Transport, "peer could not save: disk full", 0x1803},
      {{S::UnknownDevice, "ab12"}, "ab12", K::UnknownDevice, "ab12", 0x1C03},
      {{S::Protocol, "bad line"}, "bad line", K::Protocol, "bad line", 0x3001},
      {{S::NoUploadToken}, "no upload token for file", K::Protocol, "no upload token for file", 0x3001},
      {{S::Candidates, "json"}, "json", K::Protocol, "json", 0x3001},
      {{S::RosterSyncUnsupported}, "roster-sync not supported on a Nearby receiver", K::Protocol, "roster-sync not supported on a Nearby receiver", 0x3001},
      {{S::ClipboardUnsupported}, "shared clipboard not supported on this receiver", K::Protocol, "shared clipboard not supported on this receiver", 0x3001},
      {{S::HelloReplay}, "session-hello replay: session_id already seen within the C.1 TTL window", K::Protocol, "session-hello replay: session_id already seen within the C.1 TTL window", 0x3001},
      {{S::NoCertKexResponder}, "no cert-KEX responder is armed on this receiver", K::Protocol, "no cert-KEX responder is armed on this receiver", 0x3001},
      {{S::Admission, "late ack"}, "late ack", K::Protocol, "late ack", 0x3001},
      {{S::FriendAclDenied}, "friend session targets a device not in this friend's device ACL", K::VerificationFailed, "friend session targets a device not in this friend's device ACL", 0x1702},
      {{S::DeviceRevoked}, "device revoked on this account", K::VerificationFailed, "device revoked on this account", 0x1702},
      {{S::BadSessionId}, "bad session id", K::Protocol, "bad session id", 0x3001},
      {{S::NearbyHello, "old version"}, "nearby hello: old version", K::Protocol, "nearby hello: old version", 0x3001},
      {{S::TooManyConsentSessions}, "too many in-flight Nearby consent sessions (receiver bound)", K::Protocol, "too many in-flight Nearby consent sessions (receiver bound)", 0x3001},
      {{S::BadProgressFileId}, "bad file id in progress-query", K::Protocol, "bad file id in progress-query", 0x3001},
      {{S::NearbyReceiverRunning}, "nearby receiver already running", K::Protocol, "nearby receiver already running", 0x3001},
      {{S::NoNearbyReceiver}, "no running Nearby receiver to drive a BLE session", K::Protocol, "no running Nearby receiver to drive a BLE session", 0x3001},
      {{S::UnknownNearbySession, "s1"}, "unknown nearby session s1", K::Protocol, "unknown nearby session s1", 0x3001},
      {SessionError::not_awaiting_consent("s1", "active"), "nearby session s1 is not awaiting consent (active)", K::Protocol, "nearby session s1 is not awaiting consent (active)", 0x3001},
      {{S::SessionClaimedTwice, "s1"}, "nearby session s1 is claimed by more than one peer", K::Protocol, "nearby session s1 is claimed by more than one peer", 0x3001},
      {{S::InvalidArgument, "bad path"}, "bad path", K::InvalidArgument, "bad path", 0x1001},
      {SessionError::batch_file(2, QvError(K::Io, "disk full")), "batch file 2: io error: disk full", K::Io, "disk full", 0x1802},
      {{S::SendCancelled}, "send session cancelled", K::Transport, "send session cancelled", 0x2001},
      {{S::NotKeptForRetry}, "send not kept for retry", K::InvalidArgument, "send not kept for retry", 0x1902},
  };
  // Stops the test before the loop when a row and kSessionErrorKindCount are out of step, so
  // adding a kind means raising the count and adding its row together.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kSessionErrorKindCount));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Names the failing row by its display text, as every row reports from the same expectations.
    SCOPED_TRACE(c.display);
    EXPECT_EQ(static_cast<std::size_t>(c.e.kind), i);  // the declaration order is fixed
    EXPECT_EQ(format_session_error(c.e), c.display);
    QvError q = session_error_into_core(c.e);
    // Compares kind and carried text together. For row 33, the batch file, that is K::Io with
    // "disk full": neither the "batch file 2: " head nor "io error: " may leak into the converted
    // text.
    EXPECT_EQ(q, QvError(c.kind, std::string(c.text)));
    EXPECT_EQ(qv_error_code(q), c.code);
  }
}

TEST(SessionError, CarriedTextsAreInsertedVerbatim) {
  // A fixed-text kind shows its own sentence even when a caller passes text along.
  EXPECT_EQ(format_session_error({S::NoUploadToken, "ignored"}), "no upload token for file");
  // Braces in carried text are plain characters, so the result must not be scanned for
  // placeholders again.
  EXPECT_EQ(format_session_error({S::NearbyHello, "{} and {}"}), "nearby hello: {} and {}");
  // Catches filling the two placeholders one after the other by search: the session id "{}" would
  // then take the detail, giving "nearby session x is not awaiting consent ({})".
  EXPECT_EQ(format_session_error(SessionError::not_awaiting_consent("{}", "x")),
            "nearby session {} is not awaiting consent (x)");
  // The file's own error, server code and all, reaches the caller untouched.
  QvError inner(K::Internal, "upload refused [E-5806]");
  // The index 17 appears only in the display text; the conversion returns the inner error and
  // drops the index.
  SessionError e = SessionError::batch_file(17, inner);
  EXPECT_EQ(format_session_error(e), "batch file 17: internal error: upload refused [E-5806]");
  EXPECT_EQ(session_error_into_core(e), inner);
}

}  // namespace
}  // namespace qv
