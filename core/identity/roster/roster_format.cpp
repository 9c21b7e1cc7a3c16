/*
 * Turns a roster into the bytes of its file and back. Encoding appends the JSON text by hand and
 * puts a six-byte header before it. Decoding checks the header, parses strictly, reads the records
 * into wire structs that still hold hex text, and only then decodes the hex and folds the ids. A
 * failure at any stage ends the decode with an error, so a partial roster is never returned.
 */
#include "core/identity/roster/roster_format.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/strict_json.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/json_record_reader_internal.h"

namespace qv::identity {
namespace {

using nlohmann::json;

// ---- writing ----

template <class T>
void put_vf(std::string& out, std::string_view key, const VersionedField<T>& vf) {
  // No comma is written around the member; the caller places them. {4, 9, 555, "ab"} under
  // "version" becomes "version":{"value":4,"rev":9,"ts":555,"writer":"ab"}.
  append_json_string(out, key);
  out += ":{\"value\":";
  // Strings need quotes and escapes; the integer types are printed as plain decimal digits.
  if constexpr (std::is_same_v<T, std::string>) {
    append_json_string(out, vf.value);
  } else {
    out += fmt::format("{}", vf.value);
  }
  out += fmt::format(",\"rev\":{},\"ts\":{},\"writer\":", vf.rev, vf.ts);
  append_json_string(out, vf.writer);
  out += '}';
}

void put_string(std::string& out, std::string_view key, std::string_view value) {
  append_json_string(out, key);
  out += ':';
  append_json_string(out, value);
}

// ---- reading ----

using detail::json_array;
using detail::json_record;
using detail::json_string;
using detail::json_versioned;
using detail::JsonRead;

// One entry as its JSON texts, before the hex is decoded.
struct WireEntry {
  // Takes the id and the versioned fields directly; its key, certificate and signature keep their
  // defaults until decode_roster_file decodes the texts below.
  RosterEntry entry;
  std::string device_pub, cert_cbor, cert_sig;
};

// The order of kNames fixes the indexes used below, so (*m)[3] is device_pub in an object and in
// an array alike. Reordering the names without the indexes would mix up fields.
JsonRead<WireEntry> as_entry(const json& v) {
  static constexpr std::array<std::string_view, 6> kNames = {"device_id",  "name",      "last_active",
                                                            "device_pub", "cert_cbor", "cert_sig"};
  auto m = json_record(v, kNames, "entry");
  if (!m) return std::unexpected(std::move(m.error()));
  WireEntry w;
  auto id = json_string(*(*m)[0], "device_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto name = json_versioned<std::string>(*(*m)[1], "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto last = json_versioned<std::int64_t>(*(*m)[2], "last_active");
  if (!last) return std::unexpected(std::move(last.error()));
  auto pub = json_string(*(*m)[3], "device_pub");
  if (!pub) return std::unexpected(std::move(pub.error()));
  auto cbor = json_string(*(*m)[4], "cert_cbor");
  if (!cbor) return std::unexpected(std::move(cbor.error()));
  auto sig = json_string(*(*m)[5], "cert_sig");
  if (!sig) return std::unexpected(std::move(sig.error()));
  w.entry.device_id = std::move(*id);
  w.entry.name = std::move(*name);
  w.entry.last_active = std::move(*last);
  w.device_pub = std::move(*pub);
  w.cert_cbor = std::move(*cbor);
  w.cert_sig = std::move(*sig);
  return w;
}

struct WireRoster {
  RosterVersion version;
  std::vector<WireEntry> entries;
};

// The version is read before the entries, so its fault is the one reported when both are bad. One
// bad entry fails the whole roster.
JsonRead<WireRoster> as_roster(const json& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"version", "entries"};
  auto m = json_record(v, kNames, "roster");
  if (!m) return std::unexpected(std::move(m.error()));
  WireRoster r;
  auto version = json_versioned<std::uint64_t>(*(*m)[0], "version");
  if (!version) return std::unexpected(std::move(version.error()));
  r.version = std::move(*version);
  auto entries = json_array(*(*m)[1], "entries");
  if (!entries) return std::unexpected(std::move(entries.error()));
  r.entries.reserve((*entries)->size());
  for (const json& e : **entries) {
    auto w = as_entry(e);
    if (!w) return std::unexpected(std::move(w.error()));
    r.entries.push_back(std::move(*w));
  }
  return r;
}

}  // namespace

crypto::Bytes encode_roster_file(const RosterVersion& version, const RosterEntries& entries) {
  std::string json_text;
  // An estimate that saves regrowth, not a limit: two entries reserve 128 + 1400 = 1528 bytes.
  json_text.reserve(128 + entries.size() * 700);
  json_text += '{';
  put_vf(json_text, "version", version);
  json_text += ",\"entries\":[";
  bool first = true;
  // The map key is not written. The reader gets the id from the entry's own device_id, so the two
  // must agree.
  for (const auto& [key, e] : entries) {
    // The comma goes before each entry but the first, so an empty map gives [].
    if (!first) json_text += ',';
    first = false;
    json_text += '{';
    put_string(json_text, "device_id", e.device_id);
    json_text += ',';
    put_vf(json_text, "name", e.name);
    json_text += ',';
    put_vf(json_text, "last_active", e.last_active);
    json_text += ',';
    put_string(json_text, "device_pub", crypto::hex_lower(e.device_pub));
    json_text += ',';
    put_string(json_text, "cert_cbor", crypto::hex_lower(e.cert_cbor));
    json_text += ',';
    put_string(json_text, "cert_sig", crypto::hex_lower(e.cert_sig));
    json_text += '}';
  }
  json_text += "]}";

  crypto::Bytes out(kRosterMagic.begin(), kRosterMagic.end());
  // Low byte first: version 1 is stored as 01 00.
  out.push_back(static_cast<std::uint8_t>(kRosterFormatVersion & 0xff));
  out.push_back(static_cast<std::uint8_t>(kRosterFormatVersion >> 8));
  out.insert(out.end(), json_text.begin(), json_text.end());
  return out;
}

Result<RosterFileContents> decode_roster_file(crypto::ByteView bytes) {
  // The size test must come first, since the comparisons after it read bytes 0 to 5.
  if (bytes.size() < kRosterHeaderSize || !std::equal(kRosterMagic.begin(), kRosterMagic.end(), bytes.begin()) ||
      (bytes[4] | (bytes[5] << 8)) != kRosterFormatVersion) {
    return fail(ErrorKind::Internal, "roster file malformed (magic)");
  }
  // A file of exactly six bytes gives an empty text, which the parser then refuses.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + kRosterHeaderSize,
                              bytes.size() - kRosterHeaderSize);
  auto doc = parse_strict_json(text);
  if (!doc) return fail(ErrorKind::Internal, fmt::format("roster file malformed (json): {}", doc.error()));
  auto wire = as_roster(*doc);
  if (!wire) return fail(ErrorKind::Internal, fmt::format("roster file malformed (json): {}", wire.error()));

  RosterFileContents out;
  out.version = std::move(wire->version);
  out.version.writer = normalize_id_text(out.version.writer);
  out.entries.reserve(wire->entries.size());
  for (auto& w : wire->entries) {
    RosterEntry& e = w.entry;
    // The key and the signature have fixed sizes, so hex of another length is refused too;
    // cert_cbor may hold any whole number of bytes.
    if (!crypto::hex_decode_into(w.device_pub, e.device_pub)) {
      return fail(ErrorKind::Internal, "roster entry bad device_pub");
    }
    auto cbor = crypto::hex_decode(w.cert_cbor);
    if (!cbor) return fail(ErrorKind::Internal, "roster entry bad cert_cbor");
    e.cert_cbor = std::move(*cbor);
    if (!crypto::hex_decode_into(w.cert_sig, e.cert_sig)) return fail(ErrorKind::Internal, "roster entry bad cert_sig");
    normalize_roster_entry_ids(e);
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace qv::identity
