// The lines of adding a device and of an account invite: ten small messages,
// each one compact JSON object whose "type" names it, and the readers of the
// hexadecimal fields they carry. Only the JSON shape is checked here (every
// key present once, each of its JSON type); lengths, hexadecimal and word
// counts belong to whoever reads a field. Pure; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::enroll {

template <class R, class T>
struct EnrollField {
  std::string_view name;
  T R::* member;
};

template <class R, class T>
consteval EnrollField<R, T> enroll_field(std::string_view name, T R::* member) {
  return {name, member};
}

struct EnrollHello {
  static constexpr std::string_view kTag = "enroll-hello";
  std::string enroll_id, eph_pub, device_pub, x25519_pub, name, device_type, code_commit;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollHello::enroll_id), enroll_field("ephPub", &EnrollHello::eph_pub),
                      enroll_field("devicePub", &EnrollHello::device_pub),
                      enroll_field("x25519Pub", &EnrollHello::x25519_pub), enroll_field("name", &EnrollHello::name),
                      enroll_field("deviceType", &EnrollHello::device_type),
                      enroll_field("codeCommit", &EnrollHello::code_commit)};
  }
  bool operator==(const EnrollHello&) const = default;
};

struct EnrollSas {
  static constexpr std::string_view kTag = "enroll-sas";
  std::string enroll_id;
  std::vector<std::string> sas;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollSas::enroll_id), enroll_field("sas", &EnrollSas::sas)};
  }
  bool operator==(const EnrollSas&) const = default;
};

struct EnrollConfirm {
  static constexpr std::string_view kTag = "enroll-confirm";
  std::string enroll_id;
  bool match = false;
  std::string code_reveal;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollConfirm::enroll_id), enroll_field("match", &EnrollConfirm::match),
                      enroll_field("codeReveal", &EnrollConfirm::code_reveal)};
  }
  bool operator==(const EnrollConfirm&) const = default;
};

struct EnrollCredential {
  static constexpr std::string_view kTag = "enroll-credential";
  std::string enroll_id, envelope;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollCredential::enroll_id),
                      enroll_field("envelope", &EnrollCredential::envelope)};
  }
  bool operator==(const EnrollCredential&) const = default;
};

// The joiner's own certificate travels as both halves or not at all: a
// reader that finds only one ignores it.
struct EnrollAck {
  static constexpr std::string_view kTag = "enroll-ack";
  std::string enroll_id;
  bool ok = false;
  std::optional<std::string> self_cert_body, self_cert_sig;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollAck::enroll_id), enroll_field("ok", &EnrollAck::ok),
                      enroll_field("selfCertBody", &EnrollAck::self_cert_body),
                      enroll_field("selfCertSig", &EnrollAck::self_cert_sig)};
  }
  bool operator==(const EnrollAck&) const = default;
};

// `reason`: "sas-mismatch", "code-mismatch", "lockout", "cancelled", "error"
// or "invite-declined".
struct EnrollAbort {
  static constexpr std::string_view kTag = "enroll-abort";
  std::string enroll_id, reason;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollAbort::enroll_id), enroll_field("reason", &EnrollAbort::reason)};
  }
  bool operator==(const EnrollAbort&) const = default;
};

// Over BLE the joiner asks with all three empty; the inviter answers with its
// offer's values.
struct EnrollBootstrap {
  static constexpr std::string_view kTag = "enroll-bootstrap";
  std::string enroll_id, eph_pub, device_pub;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollBootstrap::enroll_id),
                      enroll_field("ephPub", &EnrollBootstrap::eph_pub),
                      enroll_field("devicePub", &EnrollBootstrap::device_pub)};
  }
  bool operator==(const EnrollBootstrap&) const = default;
};

struct EnrollInvite {
  static constexpr std::string_view kTag = "enroll-invite";
  std::string enroll_id, eph_pub, device_pub, offerer_name, offerer_device_type, offerer_account_id;
  static constexpr auto fields() {
    return std::tuple{enroll_field("enrollId", &EnrollInvite::enroll_id), enroll_field("ephPub", &EnrollInvite::eph_pub),
                      enroll_field("devicePub", &EnrollInvite::device_pub),
                      enroll_field("offererName", &EnrollInvite::offerer_name),
                      enroll_field("offererDeviceType", &EnrollInvite::offerer_device_type),
                      enroll_field("offererAccountId", &EnrollInvite::offerer_account_id)};
  }
  bool operator==(const EnrollInvite&) const = default;
};

struct EnrollInviteChallenge {
  static constexpr std::string_view kTag = "enroll-invite-challenge";
  std::string nonce;
  static constexpr auto fields() { return std::tuple{enroll_field("nonce", &EnrollInviteChallenge::nonce)}; }
  bool operator==(const EnrollInviteChallenge&) const = default;
};

struct EnrollInviteProof {
  static constexpr std::string_view kTag = "enroll-invite-proof";
  std::string device_id, proof;
  static constexpr auto fields() {
    return std::tuple{enroll_field("deviceId", &EnrollInviteProof::device_id),
                      enroll_field("proof", &EnrollInviteProof::proof)};
  }
  bool operator==(const EnrollInviteProof&) const = default;
};

using EnrollWireMessage = std::variant<EnrollHello, EnrollSas, EnrollConfirm, EnrollCredential, EnrollAck, EnrollAbort,
                                       EnrollBootstrap, EnrollInvite, EnrollInviteChallenge, EnrollInviteProof>;

// How a line failed to decode, in the classes a link-enroll refusal names.
enum class EnrollDecodeClass : std::uint8_t { Io, Syntax, Data, Eof };

struct EnrollDecodeError {
  EnrollDecodeClass cls = EnrollDecodeClass::Syntax;
  std::string text;
};

// "Io", "Syntax", "Data" or "Eof".
std::string_view enroll_decode_class_name(EnrollDecodeClass c);

// The JSON object, without a line end: "type" first, then the fields in their
// order; the two halves of the ack's certificate left out when absent. Fails
// with Internal "enroll encode: {}" for a text that is not UTF-8.
Result<std::string> encode_enroll_line(const EnrollWireMessage& m);

// Exactly one JSON object (white space around it only); "type" anywhere in it
// and one of the ten tags; every key of that message present once with its
// JSON type; unknown keys ignored.
std::expected<EnrollWireMessage, EnrollDecodeError> decode_enroll_line(std::string_view text);

// The message's tag, for logs.
std::string_view enroll_message_kind(const EnrollWireMessage& m);

// Malformed "bad {field} (need 16-byte hex)" / "... (need 32-byte hex)":
// exactly 32 / 64 hexadecimal digits of either case.
Result<crypto::ByteArray<16>> read_enroll_hex16(std::string_view field, std::string_view text);
Result<crypto::ByteArray<32>> read_enroll_hex32(std::string_view field, std::string_view text);

}  // namespace qv::enroll
