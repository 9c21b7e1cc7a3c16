/*
 * Turns nearby-pairing messages into single-line JSON objects and back, and maps pairing errors
 * and abort reasons to the kinds other code branches on. Encoding picks an overload by message
 * type and writes the members through one small writer. Decoding refuses line breaks, parses
 * strictly, picks a reader by the `type` member and checks the object against that kind's closed
 * set of fields. Only the shape and JSON types are checked here; what the strings contain is left
 * to the caller. Each kind's encoder and reader must change together, since a field the reader
 * does not list makes the whole line fail.
 */
#include "core/wires/pairing/pairing_line_codec.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/strict_json.h"

namespace qv::wires::pairing {
namespace detail_pairing_line_codec {

using nlohmann::json;

// Builds one object with `type` as its first member. `out` must stay declared before `w`, because
// members are built in declaration order and `w` is constructed over `out`.
struct Writer {
  std::string out;
  JsonObjectWriter w{out};
  explicit Writer(std::string_view type) { (void)w.string_member("type", type); }
  void str(std::string_view k, std::string_view v) { (void)w.string_member(k, v); }
  // An absent value leaves the key out altogether; null is never written.
  void opt(std::string_view k, const std::optional<std::string>& v) {
    if (v) (void)w.string_member(k, *v);
  }
  void v(std::uint32_t value) { (void)w.u64_member("v", value); }
  std::string done() {
    (void)w.close_object();
    // The move is needed because `out` is a member and would otherwise be copied. The writer is
    // spent after this call.
    return std::move(out);
  }
};

std::string encode(const NearbyPairHello& m) {
  Writer w(kHelloType);
  w.v(m.v);
  w.str("pairingId", m.pairing_id);
  // An empty key is left out, and the reader turns a missing `sEphPub` back into an empty text, so
  // the message survives a round trip.
  if (!m.s_eph_pub.empty()) w.str("sEphPub", m.s_eph_pub);
  w.str("sDevicePub", m.s_device_pub);
  w.str("sTlsCertFp", m.s_tls_cert_fp);
  w.str("name", m.name);
  w.str("deviceType", m.device_type);
  w.str("mode", m.mode);
  w.opt("quickProof", m.quick_proof);
  w.opt("sEphCommit", m.s_eph_commit);
  return w.done();
}

std::string encode(const NearbyPairAck& m) {
  Writer w(kAckType);
  w.v(m.v);
  w.str("pairingId", m.pairing_id);
  w.str("rEphPub", m.r_eph_pub);
  w.str("rDevicePub", m.r_device_pub);
  w.str("rTlsCertFp", m.r_tls_cert_fp);
  w.str("name", m.name);
  w.str("deviceType", m.device_type);
  w.str("pairingNonce", m.pairing_nonce);
  w.str("rEphSig", m.r_eph_sig);
  // Written only when true. The reader takes a missing member as false, so both values survive a
  // round trip.
  if (m.sas_required) (void)w.w.bool_member("sasRequired", true);
  return w.done();
}

std::string encode(const NearbyPairEphSig& m) {
  Writer w(kEphSigType);
  w.v(m.v);
  w.str("pairingId", m.pairing_id);
  w.str("sEphSig", m.s_eph_sig);
  w.opt("sEphPub", m.s_eph_pub);
  return w.done();
}

// Unlike the ack's flag, `sasOk` is written for false as well, because the reader refuses a
// confirm without it.
std::string encode(const NearbyPairConfirm& m) {
  Writer w(kConfirmType);
  w.v(m.v);
  w.str("pairingId", m.pairing_id);
  (void)w.w.bool_member("sasOk", m.sas_ok);
  return w.done();
}

std::string encode(const NearbyPairAbort& m) {
  Writer w(kAbortType);
  w.v(m.v);
  w.str("pairingId", m.pairing_id);
  w.str("reason", m.reason);
  return w.done();
}

// Reads the members of one object against the closed set of its kind.
class Members {
 public:
  Members(const json& obj, std::string_view kind, std::span<const std::string_view> allowed)
      : obj_(obj), kind_(kind), allowed_(allowed) {}

  // Like the other checks of this class, it returns the error text, and none means success. A
  // confirm with an extra member `x` fails with a text ending in "expected one of v, pairingId,
  // sasOk".
  std::optional<std::string> check_closed() const {
    for (const auto& [key, value] : obj_.items()) {
      // read_message has already used `type`, and the allowed lists do not name it, so without
      // this skip every message would be refused.
      if (key == "type") continue;
      bool known = false;
      for (auto a : allowed_) known = known || a == key;
      if (!known) {
        std::string names;
        for (auto a : allowed_) names += (names.empty() ? "" : ", ") + std::string(a);
        return fmt::format("unknown field `{}` in {}, expected one of {}", key, kind_, names);
      }
    }
    return std::nullopt;
  }

  // A missing version reads as 1. Null, strings and fractions such as 1.5 are refused with the
  // offending value in the text.
  std::optional<std::string> version(std::uint32_t& out) const {
    auto it = obj_.find("v");
    if (it == obj_.end()) {
      out = 1;
      return std::nullopt;
    }
    if (it->is_number_unsigned()) {
      auto n = it->get<std::uint64_t>();
      // 4294967295 is accepted. 4294967296 falls through to the error at the end; a bare cast
      // would have turned it into 0.
      if (n <= 0xFFFFFFFFull) {
        out = std::uint32_t(n);
        return std::nullopt;
      }
    } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0 &&
               it->get<std::int64_t>() <= 0xFFFFFFFFll) {
      out = std::uint32_t(it->get<std::int64_t>());
      return std::nullopt;
    }
    return fmt::format("field `v` of {}: expected an integer from 0 to 4294967295, got {}", kind_, it->dump());
  }

  // The key must be there and hold a string. Null is refused, an empty string is accepted, and
  // `out` is left untouched on failure.
  std::optional<std::string> required(std::string_view key, std::string& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) return fmt::format("missing field `{}` in {}", key, kind_);
    if (!it->is_string()) return fmt::format("field `{}` of {}: expected a string", key, kind_);
    out = it->get<std::string>();
    return std::nullopt;
  }

  // Absent gives an empty text; null is refused (a plain string member).
  std::optional<std::string> defaulted(std::string_view key, std::string& out) const {
    if (!obj_.contains(key)) {
      out.clear();
      return std::nullopt;
    }
    // The key is known to be present here, so only the string check can still fail.
    return required(key, out);
  }

  // Absent or null give none.
  std::optional<std::string> optional(std::string_view key, std::optional<std::string>& out) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) {
      out.reset();
      return std::nullopt;
    }
    if (!it->is_string()) return fmt::format("field `{}` of {}: expected a string or null", key, kind_);
    out = it->get<std::string>();
    return std::nullopt;
  }

  // With no `when_absent` the member is mandatory. A present value must be a JSON boolean: null, 0
  // and "true" are refused even where a default exists.
  std::optional<std::string> boolean(std::string_view key, bool& out, std::optional<bool> when_absent) const {
    auto it = obj_.find(key);
    if (it == obj_.end()) {
      if (!when_absent) return fmt::format("missing field `{}` in {}", key, kind_);
      out = *when_absent;
      return std::nullopt;
    }
    if (!it->is_boolean()) return fmt::format("field `{}` of {}: expected a boolean", key, kind_);
    out = it->get<bool>();
    return std::nullopt;
  }

 private:
  // Held by reference, as the name list is held by a span, so a Members object must not outlive
  // the object it reads. The readers below use it only within one call.
  const json& obj_;
  std::string_view kind_;
  std::span<const std::string_view> allowed_;
};

// Returns from the enclosing reader with the first error text, so the checks run in written order
// and later ones are skipped. It works only in functions that return Read.
#define QV_PAIRING_READ(expr)             \
  if (auto why_ = (expr)) {               \
    return std::unexpected(std::move(*why_)); \
  }

using Read = std::expected<NearbyPairingMessage, std::string>;

// The closed-set check comes first, so a line with both an unknown and a missing field reports the
// unknown one. A new field must be added to `kAllowed` as well as read below, and the array size
// must be raised with it.
Read read_hello(const json& o) {
  static constexpr std::array<std::string_view, 10> kAllowed = {
      "v", "pairingId", "sEphPub", "sDevicePub", "sTlsCertFp", "name", "deviceType", "mode", "quickProof", "sEphCommit"};
  Members m(o, kHelloType, kAllowed);
  NearbyPairHello h;
  QV_PAIRING_READ(m.check_closed());
  QV_PAIRING_READ(m.version(h.v));
  QV_PAIRING_READ(m.required("pairingId", h.pairing_id));
  // Absent and empty give the same result here. Null is refused, while the two optional members
  // below accept it as none.
  QV_PAIRING_READ(m.defaulted("sEphPub", h.s_eph_pub));
  QV_PAIRING_READ(m.required("sDevicePub", h.s_device_pub));
  QV_PAIRING_READ(m.required("sTlsCertFp", h.s_tls_cert_fp));
  QV_PAIRING_READ(m.required("name", h.name));
  QV_PAIRING_READ(m.required("deviceType", h.device_type));
  QV_PAIRING_READ(m.required("mode", h.mode));
  QV_PAIRING_READ(m.optional("quickProof", h.quick_proof));
  QV_PAIRING_READ(m.optional("sEphCommit", h.s_eph_commit));
  return h;
}

Read read_ack(const json& o) {
  static constexpr std::array<std::string_view, 10> kAllowed = {
      "v", "pairingId", "rEphPub", "rDevicePub", "rTlsCertFp", "name", "deviceType", "pairingNonce", "rEphSig",
      "sasRequired"};
  Members m(o, kAckType, kAllowed);
  NearbyPairAck a;
  QV_PAIRING_READ(m.check_closed());
  QV_PAIRING_READ(m.version(a.v));
  QV_PAIRING_READ(m.required("pairingId", a.pairing_id));
  QV_PAIRING_READ(m.required("rEphPub", a.r_eph_pub));
  QV_PAIRING_READ(m.required("rDevicePub", a.r_device_pub));
  QV_PAIRING_READ(m.required("rTlsCertFp", a.r_tls_cert_fp));
  QV_PAIRING_READ(m.required("name", a.name));
  QV_PAIRING_READ(m.required("deviceType", a.device_type));
  QV_PAIRING_READ(m.required("pairingNonce", a.pairing_nonce));
  QV_PAIRING_READ(m.required("rEphSig", a.r_eph_sig));
  // An ack without this member decodes as not requiring the SAS.
  QV_PAIRING_READ(m.boolean("sasRequired", a.sas_required, false));
  return a;
}

Read read_eph_sig(const json& o) {
  static constexpr std::array<std::string_view, 4> kAllowed = {"v", "pairingId", "sEphSig", "sEphPub"};
  Members m(o, kEphSigType, kAllowed);
  NearbyPairEphSig e;
  QV_PAIRING_READ(m.check_closed());
  QV_PAIRING_READ(m.version(e.v));
  QV_PAIRING_READ(m.required("pairingId", e.pairing_id));
  QV_PAIRING_READ(m.required("sEphSig", e.s_eph_sig));
  // Stays an optional, so a missing key and an empty string remain distinct, unlike `sEphPub` in
  // the hello.
  QV_PAIRING_READ(m.optional("sEphPub", e.s_eph_pub));
  return e;
}

Read read_confirm(const json& o) {
  static constexpr std::array<std::string_view, 3> kAllowed = {"v", "pairingId", "sasOk"};
  Members m(o, kConfirmType, kAllowed);
  NearbyPairConfirm c;
  QV_PAIRING_READ(m.check_closed());
  QV_PAIRING_READ(m.version(c.v));
  QV_PAIRING_READ(m.required("pairingId", c.pairing_id));
  // Passing no default makes the answer mandatory: a confirm that leaves it out is an error and is
  // never read as yes or no.
  QV_PAIRING_READ(m.boolean("sasOk", c.sas_ok, std::nullopt));
  return c;
}

Read read_abort(const json& o) {
  static constexpr std::array<std::string_view, 3> kAllowed = {"v", "pairingId", "reason"};
  Members m(o, kAbortType, kAllowed);
  NearbyPairAbort a;
  QV_PAIRING_READ(m.check_closed());
  QV_PAIRING_READ(m.version(a.v));
  QV_PAIRING_READ(m.required("pairingId", a.pairing_id));
  // Any string is accepted. Sorting it into a known reason is left to abort_reason_kind, so an
  // unfamiliar reason does not make the abort undecodable.
  QV_PAIRING_READ(m.required("reason", a.reason));
  return a;
}

#undef QV_PAIRING_READ

// Checks the outer shape before any kind's fields, then compares the type exactly, including case.
// A new kind needs a branch here and its name in the final error text.
Read read_message(const json& o) {
  if (!o.is_object()) return std::unexpected(std::string("expected a JSON object"));
  auto t = o.find("type");
  if (t == o.end()) return std::unexpected(std::string("missing field `type`"));
  if (!t->is_string()) return std::unexpected(std::string("field `type`: expected a string"));
  const auto type = t->get<std::string>();
  if (type == kHelloType) return read_hello(o);
  if (type == kAckType) return read_ack(o);
  if (type == kEphSigType) return read_eph_sig(o);
  if (type == kConfirmType) return read_confirm(o);
  if (type == kAbortType) return read_abort(o);
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}, {}, {}, {}, {}", type, kHelloType,
                                     kAckType, kEphSigType, kConfirmType, kAbortType));
}

}  // namespace detail_pairing_line_codec

std::string encode_nearby_pairing_message(const NearbyPairingMessage& m) {
  // Overload resolution picks the encoder for the held type, so a message kind without an `encode`
  // overload fails to compile.
  return std::visit([](const auto& x) { return detail_pairing_line_codec::encode(x); }, m);
}

PairingResult<NearbyPairingMessage> nearby_pairing_line_codec(std::string_view line) {
  // Checked before parsing because JSON allows line breaks as white space between tokens, so a
  // parser alone could accept them. The caller must strip the line's own terminator first: even a
  // valid message followed by "\n" is refused.
  if (line.find('\n') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
    return pairing_fail(PairingErrorKind::Decode, "nearby-pairing line must not contain a newline");
  }
  auto parsed = parse_strict_json(line);
  if (!parsed) return pairing_fail(PairingErrorKind::Decode, "nearby-pairing decode: " + parsed.error());
  auto msg = detail_pairing_line_codec::read_message(*parsed);
  // The readers return bare texts; the Decode kind and the common prefix are added here, the same
  // as for a parse failure.
  if (!msg) return pairing_fail(PairingErrorKind::Decode, "nearby-pairing decode: " + msg.error());
  return std::move(*msg);
}

// The result refers into `m` and is valid only as long as `m` is alive and unchanged.
const std::string& message_pairing_id(const NearbyPairingMessage& m) {
  // The explicit return type matters: without it the lambda would return a copy, and the function
  // would hand out a reference to a dead temporary.
  return std::visit([](const auto& x) -> const std::string& { return x.pairing_id; }, m);
}

std::string_view message_type(const NearbyPairingMessage& m) {
  // One overload for each message kind and no catch-all, so adding a kind to the variant stops the
  // build here until its name is given.
  struct V {
    std::string_view operator()(const NearbyPairHello&) const { return kHelloType; }
    std::string_view operator()(const NearbyPairAck&) const { return kAckType; }
    std::string_view operator()(const NearbyPairEphSig&) const { return kEphSigType; }
    std::string_view operator()(const NearbyPairConfirm&) const { return kConfirmType; }
    std::string_view operator()(const NearbyPairAbort&) const { return kAbortType; }
  };
  return std::visit(V{}, m);
}

// Compares the peer's text exactly; anything unlisted becomes Unknown. LinkLost is never returned
// here, as no reason text maps to it.
AbortReasonKind abort_reason_kind(std::string_view reason) {
  if (reason == kReasonSasMismatch) return AbortReasonKind::SasMismatch;
  if (reason == kReasonLockout) return AbortReasonKind::Lockout;
  if (reason == kReasonCancel) return AbortReasonKind::Cancel;
  if (reason == kReasonTimeout) return AbortReasonKind::Timeout;
  // Two different wire reasons share one kind, so the original text cannot be recovered from the
  // kind.
  if (reason == kReasonZeroCheck || reason == kReasonBadEphSig) return AbortReasonKind::HandshakeFailed;
  return AbortReasonKind::Unknown;
}

std::string_view abort_reason_kind_name(AbortReasonKind k) {
  switch (k) {
    case AbortReasonKind::SasMismatch: return "sas-mismatch";
    case AbortReasonKind::Lockout: return "lockout";
    case AbortReasonKind::Cancel: return "cancel";
    case AbortReasonKind::Timeout: return "timeout";
    case AbortReasonKind::HandshakeFailed: return "handshake-failed";
    case AbortReasonKind::LinkLost: return "link-lost";
    case AbortReasonKind::Unknown: return "unknown";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new enumerator lacks a name.
  return "unknown";
}

QvError into_qv_error(const PairingError& e) {
  switch (e.kind) {
    case PairingErrorKind::Transport: return QvError(ErrorKind::Transport, e.text);
    case PairingErrorKind::Internal: return QvError(ErrorKind::Internal, e.text);
    case PairingErrorKind::Verification: return QvError(ErrorKind::VerificationFailed, e.text);
    // The text is dropped on purpose of the mapping: every cancellation becomes the same error,
    // whatever text it carried.
    case PairingErrorKind::Cancelled: return QvError(ErrorKind::Cancelled);
    // These kinds all become Protocol. The distinction between, say, a bad line and a duplicate
    // pairing id survives only in the text.
    case PairingErrorKind::LineTooLong:
    case PairingErrorKind::Decode:
    case PairingErrorKind::Field:
    case PairingErrorKind::TooManyConcurrent:
    case PairingErrorKind::DuplicatePairingId:
    case PairingErrorKind::ListenerMissing:
    case PairingErrorKind::UnknownPairing:
    case PairingErrorKind::Protocol: return QvError(ErrorKind::Protocol, e.text);
  }
  return QvError(ErrorKind::Internal, e.text);
}

// Decodes the whole line, so a hello with a missing or unknown field gives false even if its mode
// matches. The decode error is discarded; a caller that needs it must decode the line itself.
bool is_quick_send_hello(std::string_view line) {
  auto m = nearby_pairing_line_codec(line);
  if (!m) return false;
  // Gives null for the other message kinds, so a valid ack or abort also answers false.
  const auto* hello = std::get_if<NearbyPairHello>(&*m);
  return hello && hello->mode == "quick-send";
}

}  // namespace qv::wires::pairing
