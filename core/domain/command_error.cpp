/*
 * Turns a QvError into the record shown to the front end and writes that record as a JSON value,
 * as a member of an object being written, or as an object of its own. The conversion settles code
 * and message once, and the three writers only lay them out. Errors from the writer reach the
 * caller only through write_command_error_json.
 */
#include "core/domain/command_error.h"

#include <nlohmann/json.hpp>

#include "core/domain/error_code.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/utf8.h"

namespace qv {
namespace {

// The text a user sees for the error, before the server suffix is trimmed.
std::string message_of(QvError& e) {
  // There is no default label, so a compiler that warns about unhandled enumerators points here
  // when a kind is added. The second group moves the text out, which leaves `e.text` unusable
  // afterwards.
  switch (e.kind) {
    case ErrorKind::NoAccount:
    case ErrorKind::AccountExists:
    case ErrorKind::Cancelled:
    case ErrorKind::UnknownDevice:
    case ErrorKind::NoRadioAvailable:
    case ErrorKind::BluetoothAdvertiserStuck:
    case ErrorKind::TransferVerificationFailed:
      return format_qv_error(e);
    case ErrorKind::InvalidArgument:
    case ErrorKind::CertInvalid:
    case ErrorKind::VerificationFailed:
    case ErrorKind::Transport:
    case ErrorKind::Protocol:
    case ErrorKind::Keystore:
    case ErrorKind::Io:
    case ErrorKind::Internal:
    case ErrorKind::PeerNotReachable:
    case ErrorKind::PeerNoApplicableRung:
    case ErrorKind::NoLiveBleControlWire:
    case ErrorKind::BleLinkOpenFailed:
    case ErrorKind::PathDecisionTimedOut:
    case ErrorKind::ControlLinkLost:
    case ErrorKind::RelayPeerOffline:
    case ErrorKind::DeviceOffline:
      return std::move(e.text);
  }
  return std::move(e.text);
}

std::string valid(std::string s) { return is_valid_utf8(s) ? std::move(s) : to_valid_utf8(s); }

}  // namespace

CommandError command_error_from_qv_error(QvError e) {
  // Must come before message_of, which may move the text away: the code can depend on it, as
  // "username required" gives E-1C04.
  const ErrorCode code = qv_error_code(e);
  CommandError out;
  out.code = std::string(kind_name(e.kind));
  // A code of 0 leaves errorCode empty, which is written as null.
  if (code != 0) out.errorCode = error_code_text(code);
  out.message = trim_error_code_suffix(message_of(e));
  return out;
}

nlohmann::json serialize_command_error(CommandError e) {
  nlohmann::json j = nlohmann::json::object();
  j["code"] = valid(std::move(e.code));
  j["message"] = valid(std::move(e.message));
  if (e.errorCode) {
    j["errorCode"] = valid(std::move(*e.errorCode));
  } else {
    j["errorCode"] = nullptr;
  }
  return j;
}

// Stops at the first writer error and returns it, so the later members are not attempted.
Status write_command_error_json(JsonObjectWriter& w, std::string_view name, const CommandError& e) {
  if (auto s = w.open_object_member(name); !s) return s;
  if (auto s = w.string_member("code", e.code); !s) return s;
  if (auto s = w.string_member("message", e.message); !s) return s;
  if (auto s = e.errorCode ? w.string_member("errorCode", *e.errorCode) : w.null_member("errorCode"); !s) return s;
  return w.close_object();
}

}  // namespace qv

namespace qv {

std::string command_error_object_json(const CommandError& e) {
  std::string out;
  // The writer supplies the outer opening brace, so close_object below ends the whole object.
  JsonObjectWriter w(out);
  (void)w.string_member("code", e.code);
  (void)w.string_member("message", e.message);
  (void)w.opt_string_member("errorCode", e.errorCode);
  (void)w.close_object();
  return out;
}

}  // namespace qv
