/*
 * Pins the mapping from enrollment failures to core errors with a table that has one row for each
 * kind, then checks three texts on their own. A kind added to the enum needs a row here as well,
 * since nothing in the loop notices a missing one.
 */
#include "core/services/enroll/enroll_error.h"

#include <gtest/gtest.h>

namespace qv::enroll {
namespace detail_enroll_error_test {

TEST(EnrollError, EachKindBecomesItsCoreErrorWithItsText) {
  using K = EnrollErrorKind;
  // One row: the failure that goes in and the core error that must come out.
  struct Case {
    EnrollError e;
    QvError core;
  };
  // Kinds with a fixed text are given either an empty detail or a stray "x", which must not appear
  // in the result. Kinds that pass their detail on get a short distinct one, so a mix-up of texts
  // would show.
  const Case cases[] = {
      {{K::NoAccount, "x"}, QvError(ErrorKind::NoAccount)},
      {{K::AccountExists, "x"}, QvError(ErrorKind::AccountExists)},
      {{K::BadQr, "bad scheme"}, QvError(ErrorKind::InvalidArgument, "enroll QR: bad scheme")},
      {{K::BadArgument, "SAS must be 6 words"}, QvError(ErrorKind::InvalidArgument, "SAS must be 6 words")},
      {{K::OfferNotArmed, "d"}, QvError(ErrorKind::InvalidArgument, "d")},
      {{K::InviteTargetNotDialable, ""},
       QvError(ErrorKind::InvalidArgument,
               "invite target not dialable: the target has no Bluetooth handle; a LAN-only invite is not supported")},
      {{K::Io, "enroll recv: x"}, QvError(ErrorKind::Transport, "enroll recv: x")},
      {{K::Link, "l"}, QvError(ErrorKind::Transport, "l")},
      {{K::PortInUse, "53319"},
       QvError(ErrorKind::Transport,
               "could not open the add-device session on port 53319 — another app or a previous session may still be "
               "using it. Close it and try again.")},
      {{K::LockedOut, ""}, QvError(ErrorKind::VerificationFailed, "enrollment locked out")},
      {{K::SasMismatch, "SAS mismatch"}, QvError(ErrorKind::VerificationFailed, "SAS mismatch")},
      {{K::ProofFailed, "p"}, QvError(ErrorKind::VerificationFailed, "p")},
      {{K::OfferAborted, "lockout"}, QvError(ErrorKind::VerificationFailed, "offer aborted: lockout")},
      {{K::Cancelled, ""}, QvError(ErrorKind::Cancelled)},
      {{K::SealFailed, "s"}, QvError(ErrorKind::Internal, "s")},
      {{K::Internal, "i"}, QvError(ErrorKind::Internal, "i")},
      {{K::CertDeviceMismatch, ""},
       QvError(ErrorKind::CertInvalid, "enroll credential cert.did != joiner device pubkey (B.9.4)")},
      {{K::LowOrderPoint, ""}, QvError(ErrorKind::CertInvalid, "low-order X25519 point")},
      {{K::UnexpectedMessage, "u"}, QvError(ErrorKind::Protocol, "u")},
      {{K::BadState, "b"}, QvError(ErrorKind::Protocol, "b")},
      {{K::EnvelopeFormat, "e"}, QvError(ErrorKind::Protocol, "e")},
      {{K::Malformed, "m"}, QvError(ErrorKind::Protocol, "m")},
      {{K::InviteReply, "r"}, QvError(ErrorKind::Protocol, "r")},
  };
  // The detail is printed on a mismatch to help find the row; rows with an empty detail have to be
  // told apart by the compared values.
  for (const auto& c : cases) EXPECT_EQ(enroll_error_into_core_error(c.e), c.core) << c.e.detail;
  // The rows of these three kinds expect a core error built from the kind alone, so their wording
  // is checked here directly on enroll_error_text.
  EXPECT_EQ(enroll_error_text({K::Cancelled, ""}), "enrollment join cancelled");
  EXPECT_EQ(enroll_error_text({K::NoAccount, ""}), "no account provisioned");
  EXPECT_EQ(enroll_error_text({K::AccountExists, ""}), "an account is already provisioned");
}

}  // namespace detail_enroll_error_test
}  // namespace qv::enroll
