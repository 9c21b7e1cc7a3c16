// The error of the nearby scan and advert, with its conversion into QvError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/domain/error.h"

namespace qv::discovery {

class NearbyScanError {
 public:
  enum class Kind : std::uint8_t {
    NoAccount,
    BadDeviceId,
    Protocol,
    Protocol2,
    Certificate,
    Transport,
    InvalidArgument,
    Stopped,  // wraps the loop's fatal error
    NotRunning,
  };

  static NearbyScanError of(Kind k, std::string text = {}) { return NearbyScanError(k, std::move(text), {}); }
  static NearbyScanError stopped(QvError wrapped) { return NearbyScanError(Kind::Stopped, {}, std::move(wrapped)); }

  Kind kind() const { return kind_; }
  // The error a Stopped value wraps.
  const std::optional<QvError>& wrapped() const { return wrapped_; }
  // "no account provisioned", "nearby scan stopped: ...", "nearby scan not
  // running: start the Nearby scan first", or the carried text.
  std::string display() const;
  QvError to_qv_error() const;

 private:
  NearbyScanError(Kind k, std::string text, std::optional<QvError> wrapped)
      : kind_(k), text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  Kind kind_;
  std::string text_;
  std::optional<QvError> wrapped_;
};

}  // namespace qv::discovery
