/*
 * Pins the name, the display text and the debug form of errors, using one table row per kind and
 * the same text "x" throughout. Since the strings are compared whole, any change of wording has to
 * be made here as well.
 */
#include "core/domain/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(QvErrorDisplay, EveryKindHasItsText) {
  struct Case {
    ErrorKind kind;
    std::string_view name;
    std::string_view display;
  };
  const Case cases[] = {
      {ErrorKind::NoAccount, "NoAccount", "no account provisioned on this device"},
      {ErrorKind::AccountExists, "AccountExists", "an account is already provisioned on this device"},
      {ErrorKind::InvalidArgument, "InvalidArgument", "invalid argument: x"},
      {ErrorKind::UnknownDevice, "UnknownDevice", "unknown device: x"},
      {ErrorKind::CertInvalid, "CertInvalid", "certificate or TLS pin invalid: x"},
      {ErrorKind::VerificationFailed, "VerificationFailed", "verification failed: x"},
      {ErrorKind::Transport, "Transport", "transport error: x"},
      {ErrorKind::Protocol, "Protocol", "protocol error: x"},
      {ErrorKind::Keystore, "Keystore", "keystore error: x"},
      {ErrorKind::Cancelled, "Cancelled", "operation cancelled"},
      {ErrorKind::Io, "Io", "io error: x"},
      {ErrorKind::Internal, "Internal", "internal error: x"},
      {ErrorKind::NoRadioAvailable, "NoRadioAvailable", "no radio available: x"},
      {ErrorKind::BluetoothAdvertiserStuck, "BluetoothAdvertiserStuck", "bluetooth advertiser stuck: x"},
      {ErrorKind::TransferVerificationFailed, "TransferVerificationFailed", "file verification failed: x"},
      {ErrorKind::PeerNotReachable, "PeerNotReachable", "transport error: x"},
      {ErrorKind::PeerNoApplicableRung, "PeerNoApplicableRung", "transport error: x"},
      {ErrorKind::NoLiveBleControlWire, "NoLiveBleControlWire", "transport error: x"},
      {ErrorKind::BleLinkOpenFailed, "BleLinkOpenFailed", "transport error: x"},
      {ErrorKind::PathDecisionTimedOut, "PathDecisionTimedOut", "transport error: x"},
      {ErrorKind::ControlLinkLost, "ControlLinkLost", "transport error: x"},
      {ErrorKind::RelayPeerOffline, "RelayPeerOffline", "transport error: x"},
      {ErrorKind::DeviceOffline, "DeviceOffline", "transport error: x"},
  };
  // A kind added to the enum without a row here stops the test before the loop.
  ASSERT_EQ(std::size(cases), static_cast<std::size_t>(kErrorKindCount));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every kind is given a text, which shows which ones drop it: NoAccount, AccountExists and
    // Cancelled display a fixed sentence without the "x".
    QvError e(c.kind, "x");
    EXPECT_EQ(kind_name(c.kind), c.name);
    // The kinds from PeerNotReachable to DeviceOffline display exactly as Transport does, so only
    // the name check above tells them apart.
    EXPECT_EQ(format_qv_error(e), c.display);
  }
}

TEST(QvErrorDisplay, DebugFormQuotesTheText) {
  EXPECT_EQ(debug_qv_error(QvError(ErrorKind::Io, "disk full")), "Io(\"disk full\")");
  // A kind that displays no text is written as its bare name, without brackets, even when a text
  // was passed in.
  EXPECT_EQ(debug_qv_error(QvError(ErrorKind::Cancelled, "ignored")), "Cancelled");
}

}  // namespace
}  // namespace qv
