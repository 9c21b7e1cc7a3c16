/*
 * Converts rotation records between AccountRotateWire and JSON. Writing builds an ordered object
 * by hand; reading goes from text through the strict parser to a JSON value, then through the
 * record reader and one reader per sealed entry. Inside the readers a fault is a plain text, and
 * only the public parse functions wrap it as a Protocol error. Hex fields pass through as strings
 * in both directions.
 */
#include "core/identity/rotation/account_rotate_wire.h"

#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/identity/roster/json_record_reader_internal.h"
#include "core/identity/rotation/rotation_format.h"
#include "core/identity/rotation/version_json_internal.h"

namespace qv::identity {

using nlohmann::json;
namespace rw = rotation_format::wire;

// ordered_json keeps members in the order they are inserted, so the sequence of assignments below
// is the wire order. Reordering them changes the text that dump() gives.
nlohmann::ordered_json account_rotate_wire_json(const AccountRotateWire& record) {
  nlohmann::ordered_json sealed = nlohmann::ordered_json::array();
  for (const SealedEntryWire& e : record.sealed) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry[rw::kX25519Pub] = e.x25519_pub;
    entry[rw::kEnv] = e.env;
    sealed.push_back(std::move(entry));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[rw::kV] = record.v;
  out[rw::kNewAccountPub] = record.new_account_pub;
  out[rw::kRemovedDeviceId] = record.removed_device_id;
  out[rw::kNewRosterVersion] = detail::version_json(record.new_roster_version);
  out[rw::kRotEphPub] = record.rot_eph_pub;
  out[rw::kSealed] = std::move(sealed);
  out[rw::kSig] = record.sig;
  return out;
}

namespace {

using detail::JsonRead;

JsonRead<SealedEntryWire> read_sealed_entry(const json& value) {
  using namespace detail;
  // These positions are the indexes used on `m` below and also the order of the array form, so
  // [key, env] reads like the object. Names and indexes have to change together.
  static constexpr std::array<std::string_view, 2> kNames = {rw::kX25519Pub, rw::kEnv};
  auto m = json_record(value, kNames, "SealedEntryWire");
  if (!m) return std::unexpected(std::move(m.error()));
  auto pub = json_string(*(*m)[0], rw::kX25519Pub);
  if (!pub) return std::unexpected(std::move(pub.error()));
  auto env = json_string(*(*m)[1], rw::kEnv);
  if (!env) return std::unexpected(std::move(env.error()));
  return SealedEntryWire{std::move(*pub), std::move(*env)};
}

// Members are read one after another and the first fault is returned as it stands, so a record
// with several bad members reports the earliest in wire order.
JsonRead<AccountRotateWire> read_account_rotate_wire(const json& value) {
  using namespace detail;
  // Index 0 is v and index 6 is sig, both in the array form and in the lookups below. Inserting a
  // name in the middle shifts every later index.
  static constexpr std::array<std::string_view, 7> kNames = {
      rw::kV, rw::kNewAccountPub, rw::kRemovedDeviceId, rw::kNewRosterVersion, rw::kRotEphPub, rw::kSealed, rw::kSig};
  // json_record gives one pointer per name, hence the double dereference below. A missing member
  // is reported here, before any member's type is looked at.
  auto m = json_record(value, kNames, "AccountRotateWire");
  if (!m) return std::unexpected(std::move(m.error()));
  AccountRotateWire out;
  auto v = json_u8(*(*m)[0], rw::kV);
  if (!v) return std::unexpected(std::move(v.error()));
  out.v = *v;
  auto new_pub = json_string(*(*m)[1], rw::kNewAccountPub);
  if (!new_pub) return std::unexpected(std::move(new_pub.error()));
  out.new_account_pub = std::move(*new_pub);
  auto removed = json_string(*(*m)[2], rw::kRemovedDeviceId);
  if (!removed) return std::unexpected(std::move(removed.error()));
  out.removed_device_id = std::move(*removed);
  // The roster version is itself a record and may be an object or an array whatever form the outer
  // record has.
  auto version = json_versioned<std::uint64_t>(*(*m)[3], "WireVersioned");
  if (!version) return std::unexpected(std::move(version.error()));
  out.new_roster_version = std::move(*version);
  auto eph = json_string(*(*m)[4], rw::kRotEphPub);
  if (!eph) return std::unexpected(std::move(eph.error()));
  out.rot_eph_pub = std::move(*eph);
  auto sealed = json_array(*(*m)[5], rw::kSealed);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  out.sealed.reserve((*sealed)->size());
  // One bad entry refuses the whole record; no partial list is returned.
  for (const json& e : **sealed) {
    auto entry = read_sealed_entry(e);
    if (!entry) return std::unexpected(std::move(entry.error()));
    out.sealed.push_back(std::move(*entry));
  }
  auto sig = json_string(*(*m)[6], rw::kSig);
  if (!sig) return std::unexpected(std::move(sig.error()));
  out.sig = std::move(*sig);
  return out;
}

}  // namespace

// The JSON value is taken as already parsed, so a repeated member can no longer be seen at this
// point.
Result<AccountRotateWire> parse_account_rotate_wire(const json& value) {
  auto r = read_account_rotate_wire(value);
  if (!r) return fail(ErrorKind::Protocol, std::move(r.error()));
  return std::move(*r);
}

// Syntax faults and repeated members end here, before the record reader looks for its fields:
// {"v":1,"v":1} reports the duplicate key, not the missing members.
Result<AccountRotateWire> parse_account_rotate_wire_text(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return fail(ErrorKind::Protocol, std::move(doc.error()));
  return parse_account_rotate_wire(*doc);
}

}  // namespace qv::identity
