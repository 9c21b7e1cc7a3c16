/*
 * Turns errors into 16-bit codes and moves codes in and out of error texts. The kind picks the
 * route in qv_error_code: a fixed default, a server suffix at the end of the text, or a known
 * start of the text, with the suffix tried before the start where both apply. Whether a parsed
 * code counts as a server code is decided by its key in the catalogue, so the result depends on
 * the catalogue rows as well as on the text.
 */
#include "core/domain/error_code.h"

#include <span>

#include "core/domain/error_catalogue.h"
#include "core/domain/error_code_tables_internal.h"

namespace qv {
namespace {

namespace tables = error_code_tables;

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

int upper_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code of the first prefix `text` starts with; nullptr when none matches.
const tables::PrefixCode* match_prefix(std::span<const tables::PrefixCode> table, std::string_view text) {
  for (const auto& p : table) {
    if (text.starts_with(p.prefix)) return &p;
  }
  return nullptr;
}

ErrorCode prefix_or_default(std::span<const tables::PrefixCode> table, const QvError& e) {
  // The test is on the row found, not on its code, so a matching head with code 0 gives 0 and not
  // the default: a Transport text starting "the transfer was declined: " has no code, rather than
  // 0x2001.
  if (const auto* p = match_prefix(table, e.text)) return p->code;
  return tables::kKindDefault[static_cast<std::size_t>(e.kind)];
}

}  // namespace

std::string error_code_text(ErrorCode code) {
  std::string out = "E-";
  // Takes the digits from the highest four bits down, leading zeros included: 0x1C05 gives 1, C,
  // 0, 5.
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(code >> shift) & 0xF];
  return out;
}

ErrorCodeMatch parse_error_code_hex(std::string_view four) {
  if (four.size() != 4) return {};
  ErrorCode code = 0;
  for (char c : four) {
    int v = upper_hex_value(c);
    if (v < 0) return {};
    // Each digit shifts the earlier ones up by four bits: "1C05" runs through 0x1, 0x1C, 0x1C0 and
    // 0x1C05. Four digits exactly fill the 16 bits, so the cast loses nothing.
    code = static_cast<ErrorCode>((code << 4) | v);
  }
  return {is_server_catalog_key(error_catalog_entry(code).key), code};
}

ErrorCodeMatch error_code_suffix(std::string_view text) {
  // Must come before the subtraction below, which would wrap round on a shorter text and make
  // substr throw.
  if (text.size() < kErrorCodeSuffixLen) return {};
  std::string_view tail = text.substr(text.size() - kErrorCodeSuffixLen);
  if (!tail.starts_with(" [E-") || tail.back() != ']') return {};
  return parse_error_code_hex(tail.substr(4, 4));
}

std::string trim_error_code_suffix(std::string_view text) {
  // A well-formed suffix that names no server code stays in the text.
  if (error_code_suffix(text).is_server) text.remove_suffix(kErrorCodeSuffixLen);
  return std::string(text);
}

ErrorCode qv_error_code(const QvError& e) {
  // Indexed by the numeric value of the kind, so the table has to keep the order of ErrorKind.
  const ErrorCode kind_default = tables::kKindDefault[static_cast<std::size_t>(e.kind)];
  auto server_suffix = [&]() -> ErrorCode {
    ErrorCodeMatch m = error_code_suffix(e.text);
    return m.is_server ? m.code : 0;
  };
  switch (e.kind) {
    case ErrorKind::NoAccount:
    case ErrorKind::AccountExists:
    case ErrorKind::UnknownDevice:
    case ErrorKind::VerificationFailed:
    case ErrorKind::Keystore:
    case ErrorKind::Cancelled:
    case ErrorKind::NoRadioAvailable:
    case ErrorKind::BluetoothAdvertiserStuck:
    case ErrorKind::TransferVerificationFailed:
    case ErrorKind::PeerNotReachable:
    case ErrorKind::PeerNoApplicableRung:
    case ErrorKind::NoLiveBleControlWire:
    case ErrorKind::BleLinkOpenFailed:
    case ErrorKind::PathDecisionTimedOut:
    case ErrorKind::ControlLinkLost:
    case ErrorKind::RelayPeerOffline:
    case ErrorKind::DeviceOffline:
      return kind_default;
    case ErrorKind::Io:
      // A file error keeps its own code even when a server code rides in its text.
      return prefix_or_default(tables::kIoPrefixes, e);
    case ErrorKind::CertInvalid:
    case ErrorKind::Protocol:
    case ErrorKind::Internal:
      // Zero means that no server suffix was found, so the condition falls through to the default.
      if (ErrorCode c = server_suffix()) return c;
      return kind_default;
    case ErrorKind::InvalidArgument:
      if (ErrorCode c = server_suffix()) return c;
      return prefix_or_default(tables::kInvalidArgumentPrefixes, e);
    case ErrorKind::Transport:
      if (ErrorCode c = server_suffix()) return c;
      return prefix_or_default(tables::kTransportPrefixes, e);
  }
  return kind_default;
}

QvError qv_error_with_code(QvError e, ErrorCode code) {
  switch (e.kind) {
    case ErrorKind::InvalidArgument:
    case ErrorKind::UnknownDevice:
    case ErrorKind::CertInvalid:
    case ErrorKind::VerificationFailed:
    case ErrorKind::Transport:
    case ErrorKind::Protocol:
    case ErrorKind::Keystore:
    case ErrorKind::Io:
    case ErrorKind::Internal:
    case ErrorKind::NoRadioAvailable:
    case ErrorKind::BluetoothAdvertiserStuck:
      // The suffix goes last because error_code_suffix reads only the end of the text; anything
      // appended later hides it. "x" with 0x5C19 becomes "x [E-5C19]". Of the kinds in this group,
      // qv_error_code reads the suffix back only for InvalidArgument, CertInvalid, Transport,
      // Protocol and Internal; the others keep the code as readable text.
      e.text += " [";
      e.text += error_code_text(code);
      e.text += ']';
      return e;
    case ErrorKind::NoAccount:
    case ErrorKind::AccountExists:
    case ErrorKind::Cancelled:
    case ErrorKind::TransferVerificationFailed:
    case ErrorKind::PeerNotReachable:
    case ErrorKind::PeerNoApplicableRung:
    case ErrorKind::NoLiveBleControlWire:
    case ErrorKind::BleLinkOpenFailed:
    case ErrorKind::PathDecisionTimedOut:
    case ErrorKind::ControlLinkLost:
    case ErrorKind::RelayPeerOffline:
    case ErrorKind::DeviceOffline:
      return e;
  }
  return e;
}

}  // namespace qv
