#include "core/ports/transports/data_rung.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv::ports {
namespace {

using K = DataPlaneError::Kind;

TEST(DataPlaneError, ConvertsToTheCoreError) {
  struct Case {
    DataPlaneError in;
    QvError want;
    std::string display;
  };
  const std::vector<Case> cases = {
      {DataPlaneError::pin_failed("TLS pin/handshake: TLS pin mismatch"),
       QvError(ErrorKind::CertInvalid, "TLS pin/handshake: TLS pin mismatch"),
       "certificate or TLS pin invalid: TLS pin/handshake: TLS pin mismatch"},
      {DataPlaneError::of(K::SessionPubKeyMismatch),
       QvError(ErrorKind::CertInvalid, "prepare-upload sessionPubKey != eph_pub"), ""},
      {DataPlaneError::of(K::MerkleRootMismatch), QvError(ErrorKind::VerificationFailed, "merkle root mismatch"), ""},
      {DataPlaneError::non_boundary_offset(100),
       QvError(ErrorKind::InvalidArgument, "offset 100 is not a sealed-block boundary"), ""},
      {DataPlaneError::of(K::InvalidToken), QvError(ErrorKind::CertInvalid, "invalid upload token"), ""},
      {DataPlaneError::http(409, R"({"error":"stream-in-flight"})"),
       QvError(ErrorKind::Protocol, R"(HTTP 409: {"error":"stream-in-flight"})"), ""},
      {DataPlaneError::transport("connect: refused"), QvError(ErrorKind::Transport, "connect: refused"),
       "transport error: connect: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_data_plane_error(c.in));
    EXPECT_EQ(to_qv_error(c.in), c.want);
    if (!c.display.empty()) EXPECT_EQ(format_qv_error(to_qv_error(c.in)), c.display);
  }
}

}  // namespace
}  // namespace qv::ports
