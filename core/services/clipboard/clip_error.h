// The clipboard's one error type: thirteen variants in a fixed order, each
// with its message and the core error kind it becomes when it leaves the
// clipboard (clip_error_to_qv). The message is formatted when the error is
// made, so a variant's fields never outlive it in another form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::clipboard {

enum class ClipErrorCode : std::uint8_t {
  Disabled,
  PayloadTooLarge,
  TooManyFiles,
  Stale,
  FutureTs,
  NoLanPath,
  Seal,
  UnknownKind,
  Csprng,
  Staging,
  NoStream,
  Gone,
  Stalled,
};

inline constexpr int kClipErrorCodeCount = 13;

struct ClipError {
  ClipErrorCode code = ClipErrorCode::Seal;
  // The variant's one text for Seal, Csprng, Staging, NoStream and Gone
  // (empty for the others): what callers match on without parsing `message`.
  std::string detail;
  std::string message;

  static ClipError disabled();
  static ClipError payload_too_large(std::uint64_t size, std::uint64_t limit);
  static ClipError too_many_files(std::uint64_t count, std::uint64_t limit);
  static ClipError stale(std::int64_t ts_ms, std::string_view origin, std::int64_t current_ts_ms,
                         std::string_view current_origin, std::int64_t now_ms, std::int64_t skew_ms);
  static ClipError future_ts(std::int64_t ts_ms, std::int64_t now_ms, std::int64_t skew_ms);
  static ClipError no_lan_path();
  static ClipError seal(std::string text);
  static ClipError unknown_kind();
  static ClipError csprng(std::string text);
  static ClipError staging(std::string text);
  static ClipError no_stream(std::string text);
  static ClipError gone(std::string code);
  static ClipError stalled();

  friend bool operator==(const ClipError&, const ClipError&) = default;
};

// The core error kind of each variant.
ErrorKind clip_error_kind(ClipErrorCode code);

// The QvError of the variant's kind whose text is the variant's message.
QvError clip_error_to_qv(const ClipError& e);

template <class T>
using ClipResult = std::expected<T, ClipError>;

inline std::unexpected<ClipError> clip_fail(ClipError e) { return std::unexpected<ClipError>(std::move(e)); }

}  // namespace qv::clipboard
