/*
 * Renders a scan error as display text and converts it to a QvError. Both functions switch on the
 * kind, and to_qv_error takes its fixed wording from display(), so changing a message there
 * changes the converted error too.
 */
#include "core/services/discovery/nearby_scan_error.h"

namespace qv::discovery {

std::string NearbyScanError::display() const {
  switch (kind_) {
    case Kind::NoAccount: return "no account provisioned";
    case Kind::BadDeviceId: return "device_id must be 64-char hex DeviceID";
    case Kind::Protocol:
    case Kind::Protocol2:
    case Kind::Certificate:
    case Kind::Transport:
    case Kind::InvalidArgument: return text_;
    // Without a wrapped error the text is the bare prefix.
    case Kind::Stopped: return "nearby scan stopped: " + (wrapped_ ? format_qv_error(*wrapped_) : std::string());
    case Kind::NotRunning: return "nearby scan not running: start the Nearby scan first";
  }
  return text_;
}

QvError NearbyScanError::to_qv_error() const {
  switch (kind_) {
    case Kind::NoAccount: return QvError(ErrorKind::NoAccount);
    case Kind::BadDeviceId:
    case Kind::InvalidArgument:
    case Kind::NotRunning: return QvError(ErrorKind::InvalidArgument, display());
    case Kind::Protocol:
    case Kind::Protocol2: return QvError(ErrorKind::Protocol, text_);
    case Kind::Certificate: return QvError(ErrorKind::CertInvalid, text_);
    case Kind::Transport: return QvError(ErrorKind::Transport, text_);
    case Kind::Stopped:
      // A wrapped Transport error gives only its text, so "recv: boom" becomes "nearby scan
      // stopped: recv: boom"; another kind goes through format_qv_error in display(). Both paths
      // end as Transport.
      if (wrapped_ && wrapped_->kind == ErrorKind::Transport) {
        return QvError(ErrorKind::Transport, "nearby scan stopped: " + wrapped_->text);
      }
      return QvError(ErrorKind::Transport, display());
  }
  return QvError(ErrorKind::Internal, display());
}

}  // namespace qv::discovery
