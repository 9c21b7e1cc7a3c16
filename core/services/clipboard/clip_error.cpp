/*
 * Builds the clipboard's errors with their message text already formatted, and converts them to
 * the core error type. The factories go through one helper that fills the struct; clip_error_to_qv
 * then looks up the core kind by code and keeps only the message. A new variant needs a factory
 * here and a case in clip_error_kind.
 */
#include "core/services/clipboard/clip_error.h"

#include <utility>

#include <fmt/format.h>

namespace qv::clipboard {

namespace {

// Takes the message before the detail so that the detail can default to empty, while the struct
// declares them the other way round. Both are strings, so swapping them in the initialiser would
// still compile.
ClipError make_clip_error(ClipErrorCode code, std::string message, std::string detail = {}) {
  return ClipError{code, std::move(detail), std::move(message)};
}

}  // namespace

ClipError ClipError::disabled() {
  return make_clip_error(ClipErrorCode::Disabled, "clipboard sharing is disabled on this device");
}
// Both numbers have the same type, so the order matters: (300, 200) reads "clipboard payload is
// 300 bytes, over the 200-byte limit".
ClipError ClipError::payload_too_large(std::uint64_t size, std::uint64_t limit) {
  return make_clip_error(ClipErrorCode::PayloadTooLarge,
                         fmt::format("clipboard payload is {} bytes, over the {}-byte limit", size, limit));
}
ClipError ClipError::too_many_files(std::uint64_t count, std::uint64_t limit) {
  return make_clip_error(ClipErrorCode::TooManyFiles,
                         fmt::format("clipboard file clip holds {} files, over the {}-file limit", count, limit));
}
ClipError ClipError::stale(std::int64_t ts_ms, std::string_view origin, std::int64_t current_ts_ms,
                           std::string_view current_origin, std::int64_t now_ms, std::int64_t skew_ms) {
  // Prints both clips as (timestamp, origin) pairs, the refused one first, with the receiver's
  // clock and allowed skew for comparison.
  return make_clip_error(
      ClipErrorCode::Stale,
      fmt::format("clip ({}, {}) is older than the current clipboard contents ({}, {}); receiver clock now={} skew={}ms",
                  ts_ms, origin, current_ts_ms, current_origin, now_ms, skew_ms));
}
ClipError ClipError::future_ts(std::int64_t ts_ms, std::int64_t now_ms, std::int64_t skew_ms) {
  return make_clip_error(
      ClipErrorCode::FutureTs,
      fmt::format("clip timestamp {} is too far in the future (receiver clock now={}, skew={}ms)", ts_ms, now_ms,
                  skew_ms));
}
ClipError ClipError::no_lan_path() {
  return make_clip_error(ClipErrorCode::NoLanPath, "peer has no LAN path; clipboard never transits the server");
}
ClipError ClipError::seal(std::string text) {
  // Formatted in its own statement before `text` is moved. Inside one call the order of evaluating
  // arguments is unspecified, so the move could empty the string first. The other factories that
  // take a text do the same.
  auto message = fmt::format("clipboard seal error: {}", text);
  return make_clip_error(ClipErrorCode::Seal, std::move(message), std::move(text));
}
ClipError ClipError::unknown_kind() { return make_clip_error(ClipErrorCode::UnknownKind, "unknown clip kind"); }
ClipError ClipError::csprng(std::string text) {
  auto message = fmt::format("clipboard csprng failure: {}", text);
  return make_clip_error(ClipErrorCode::Csprng, std::move(message), std::move(text));
}
ClipError ClipError::staging(std::string text) {
  auto message = fmt::format("clipboard staging error: {}", text);
  return make_clip_error(ClipErrorCode::Staging, std::move(message), std::move(text));
}
ClipError ClipError::no_stream(std::string text) {
  auto message = fmt::format("no streamable clipboard clip {}", text);
  return make_clip_error(ClipErrorCode::NoStream, std::move(message), std::move(text));
}
ClipError ClipError::gone(std::string code) {
  auto message = fmt::format("clipboard clip is gone: {}", code);
  return make_clip_error(ClipErrorCode::Gone, std::move(message), std::move(code));
}
ClipError ClipError::stalled() {
  return make_clip_error(ClipErrorCode::Stalled, "clipboard clip stalled: no bytes arrived in time");
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// variant added without a kind.
ErrorKind clip_error_kind(ClipErrorCode code) {
  switch (code) {
    case ClipErrorCode::Disabled:
    case ClipErrorCode::Stale:
    case ClipErrorCode::NoLanPath:
    case ClipErrorCode::UnknownKind:
      return ErrorKind::Protocol;
    case ClipErrorCode::PayloadTooLarge:
    case ClipErrorCode::TooManyFiles:
    // A timestamp too far ahead counts as a bad argument, whereas a stale one is a protocol error.
    case ClipErrorCode::FutureTs:
    case ClipErrorCode::NoStream:
      return ErrorKind::InvalidArgument;
    case ClipErrorCode::Seal:
      return ErrorKind::VerificationFailed;
    case ClipErrorCode::Csprng:
      return ErrorKind::Internal;
    case ClipErrorCode::Staging:
    case ClipErrorCode::Gone:
    case ClipErrorCode::Stalled:
      return ErrorKind::Io;
  }
  // Reached only by a value outside the enumerators.
  return ErrorKind::Internal;
}

// The code and detail are lost here: Disabled and Stale both become Protocol and differ only in
// text, so match on the code before converting.
QvError clip_error_to_qv(const ClipError& e) { return QvError(clip_error_kind(e.code), e.message); }

}  // namespace qv::clipboard
