/*
 * Turns data plane errors into a short name, a debug text or the core's QvError, and names rung
 * classes for messages. The debug text builds on the kind name, and the relay refusal on the class
 * name.
 */
#include "core/ports/transports/data_rung.h"

#include <fmt/format.h>

namespace qv::ports {

std::string_view data_plane_error_kind_name(DataPlaneError::Kind k) {
  using K = DataPlaneError::Kind;
  switch (k) {
    case K::PinFailed:
      return "PinFailed";
    case K::SessionPubKeyMismatch:
      return "SessionPubKeyMismatch";
    case K::MerkleRootMismatch:
      return "MerkleRootMismatch";
    case K::NonBoundaryOffset:
      return "NonBoundaryOffset";
    case K::InvalidToken:
      return "InvalidToken";
    case K::Http:
      return "Http";
    case K::Transport:
      return "Transport";
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so compilers
  // that check enum switches can point out a new kind.
  return "Transport";
}

// Only the fields that belong to the kind are printed: Http with status 404 and text gone gives
// Http { status: 404, body: "gone" }. Doubled braces in the format print as single ones, and
// quotes inside the text are not escaped.
std::string debug_data_plane_error(const DataPlaneError& e) {
  using K = DataPlaneError::Kind;
  const auto name = data_plane_error_kind_name(e.kind);
  switch (e.kind) {
    case K::PinFailed:
    case K::Transport:
      return fmt::format("{}(\"{}\")", name, e.text);
    case K::NonBoundaryOffset:
      return fmt::format("{} {{ offset: {} }}", name, e.offset);
    case K::Http:
      return fmt::format("{} {{ status: {}, body: \"{}\" }}", name, e.status, e.text);
    case K::SessionPubKeyMismatch:
    case K::MerkleRootMismatch:
    case K::InvalidToken:
      return std::string(name);
  }
  return std::string(name);
}

// The mapping loses detail: a failed pin, a session key mismatch and an invalid token all become
// CertInvalid, told apart only by their text. Every Http error becomes Protocol whatever its
// status, which survives only in the message.
QvError to_qv_error(const DataPlaneError& e) {
  using K = DataPlaneError::Kind;
  switch (e.kind) {
    case K::PinFailed:
      return QvError(ErrorKind::CertInvalid, e.text);
    case K::SessionPubKeyMismatch:
      return QvError(ErrorKind::CertInvalid, "prepare-upload sessionPubKey != eph_pub");
    case K::MerkleRootMismatch:
      return QvError(ErrorKind::VerificationFailed, "merkle root mismatch");
    case K::NonBoundaryOffset:
      return QvError(ErrorKind::InvalidArgument, fmt::format("offset {} is not a sealed-block boundary", e.offset));
    case K::InvalidToken:
      return QvError(ErrorKind::CertInvalid, "invalid upload token");
    case K::Http:
      return QvError(ErrorKind::Protocol, fmt::format("HTTP {}: {}", e.status, e.text));
    case K::Transport:
      return QvError(ErrorKind::Transport, e.text);
  }
  return QvError(ErrorKind::Transport, e.text);
}

std::string_view rung_class_name(RungClass c) {
  switch (c) {
    case RungClass::LanDirect:
      return "LanDirect";
    case RungClass::PeerWifi:
      return "PeerWifi";
    case RungClass::ServerP2p:
      return "ServerP2p";
  }
  return "LanDirect";
}

// As a coroutine it fails when awaited, not when called, and reads rung_class() then, so the rung
// must still be alive. A PeerWifi rung reports "this PeerWifi rung has no relay" as a Transport
// error.
boost::asio::awaitable<DataResult<std::shared_ptr<DataPath>>> DataRung::rebuild_with_relay() {
  co_return data_fail(DataPlaneError::transport(fmt::format("this {} rung has no relay", rung_class_name(rung_class()))));
}

}  // namespace qv::ports
