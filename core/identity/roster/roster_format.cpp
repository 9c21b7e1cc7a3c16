#include "core/identity/roster/roster_format.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "core/domain/strict_json.h"
#include "core/identity/key_id.h"

namespace qv::identity {
namespace {

using nlohmann::json;

// ---- writing ----

template <class T>
void put_vf(std::string& out, std::string_view key, const VersionedField<T>& vf) {
  append_json_string(out, key);
  out += ":{\"value\":";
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

struct JsonFault {
  std::string why;
};
template <class T>
using Read = std::expected<T, JsonFault>;

std::unexpected<JsonFault> fault(std::string why) { return std::unexpected(JsonFault{std::move(why)}); }

// The members `names` of a record, given as an object or as an array of its
// member values in that order.
template <std::size_t N>
Read<std::array<const json*, N>> record(const json& v, const std::array<std::string_view, N>& names,
                                        std::string_view what) {
  std::array<const json*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(names[i]));
      if (it == v.end()) return fault(fmt::format("missing field \"{}\" in {}", names[i], what));
      out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != N) return fault(fmt::format("{} as array needs {} values, got {}", what, N, v.size()));
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i];
    return out;
  }
  return fault(fmt::format("{} must be an object or array", what));
}

Read<std::uint64_t> as_u64(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  return fault(fmt::format("{} must be an unsigned integer", what));
}

Read<std::int64_t> as_i64(const json& v, std::string_view what) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fault(fmt::format("{} out of range for a signed integer", what));
    }
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return fault(fmt::format("{} must be an integer", what));
}

Read<std::string> as_string(const json& v, std::string_view what) {
  if (v.is_string()) return v.get<std::string>();
  return fault(fmt::format("{} must be a string", what));
}

template <class T>
Read<T> as_value(const json& v, std::string_view what) {
  if constexpr (std::is_same_v<T, std::string>) return as_string(v, what);
  else if constexpr (std::is_same_v<T, std::uint64_t>) return as_u64(v, what);
  else return as_i64(v, what);
}

template <class T>
Read<VersionedField<T>> as_vf(const json& v, std::string_view what) {
  static constexpr std::array<std::string_view, 4> kNames = {"value", "rev", "ts", "writer"};
  auto m = record(v, kNames, what);
  if (!m) return std::unexpected(m.error());
  VersionedField<T> vf;
  auto value = as_value<T>(*(*m)[0], "value");
  if (!value) return std::unexpected(value.error());
  auto rev = as_u64(*(*m)[1], "rev");
  if (!rev) return std::unexpected(rev.error());
  auto ts = as_i64(*(*m)[2], "ts");
  if (!ts) return std::unexpected(ts.error());
  auto writer = as_string(*(*m)[3], "writer");
  if (!writer) return std::unexpected(writer.error());
  vf.value = std::move(*value);
  vf.rev = *rev;
  vf.ts = *ts;
  vf.writer = std::move(*writer);
  return vf;
}

// One entry as its JSON texts, before the hex is decoded.
struct WireEntry {
  RosterEntry entry;
  std::string device_pub, cert_cbor, cert_sig;
};

Read<WireEntry> as_entry(const json& v) {
  static constexpr std::array<std::string_view, 6> kNames = {"device_id",  "name",      "last_active",
                                                            "device_pub", "cert_cbor", "cert_sig"};
  auto m = record(v, kNames, "entry");
  if (!m) return std::unexpected(m.error());
  WireEntry w;
  auto id = as_string(*(*m)[0], "device_id");
  if (!id) return std::unexpected(id.error());
  auto name = as_vf<std::string>(*(*m)[1], "name");
  if (!name) return std::unexpected(name.error());
  auto last = as_vf<std::int64_t>(*(*m)[2], "last_active");
  if (!last) return std::unexpected(last.error());
  auto pub = as_string(*(*m)[3], "device_pub");
  if (!pub) return std::unexpected(pub.error());
  auto cbor = as_string(*(*m)[4], "cert_cbor");
  if (!cbor) return std::unexpected(cbor.error());
  auto sig = as_string(*(*m)[5], "cert_sig");
  if (!sig) return std::unexpected(sig.error());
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

Read<WireRoster> as_roster(const json& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"version", "entries"};
  auto m = record(v, kNames, "roster");
  if (!m) return std::unexpected(m.error());
  WireRoster r;
  auto version = as_vf<std::uint64_t>(*(*m)[0], "version");
  if (!version) return std::unexpected(version.error());
  r.version = std::move(*version);
  const json& entries = *(*m)[1];
  if (!entries.is_array()) return fault("entries must be an array");
  r.entries.reserve(entries.size());
  for (const json& e : entries) {
    auto w = as_entry(e);
    if (!w) return std::unexpected(w.error());
    r.entries.push_back(std::move(*w));
  }
  return r;
}

template <std::size_t N>
bool hex_exact(std::string_view text, crypto::ByteArray<N>& out) {
  auto b = crypto::hex_decode(text);
  if (!b || b->size() != N) return false;
  std::copy(b->begin(), b->end(), out.begin());
  return true;
}

}  // namespace

crypto::Bytes encode_roster_file(const RosterVersion& version, const RosterEntries& entries) {
  std::string json_text;
  json_text.reserve(128 + entries.size() * 700);
  json_text += '{';
  put_vf(json_text, "version", version);
  json_text += ",\"entries\":[";
  bool first = true;
  for (const auto& [key, e] : entries) {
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
  out.push_back(static_cast<std::uint8_t>(kRosterFormatVersion & 0xff));
  out.push_back(static_cast<std::uint8_t>(kRosterFormatVersion >> 8));
  out.insert(out.end(), json_text.begin(), json_text.end());
  return out;
}

Result<RosterFileContents> decode_roster_file(crypto::ByteView bytes) {
  if (bytes.size() < kRosterHeaderSize || !std::equal(kRosterMagic.begin(), kRosterMagic.end(), bytes.begin()) ||
      (bytes[4] | (bytes[5] << 8)) != kRosterFormatVersion) {
    return fail(ErrorKind::Internal, "roster file malformed (magic)");
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()) + kRosterHeaderSize,
                              bytes.size() - kRosterHeaderSize);
  auto doc = parse_strict_json(text);
  if (!doc) return fail(ErrorKind::Internal, fmt::format("roster file malformed (json): {}", doc.error()));
  auto wire = as_roster(*doc);
  if (!wire) return fail(ErrorKind::Internal, fmt::format("roster file malformed (json): {}", wire.error().why));

  RosterFileContents out;
  out.version = std::move(wire->version);
  out.version.writer = normalize_id_text(out.version.writer);
  out.entries.reserve(wire->entries.size());
  for (auto& w : wire->entries) {
    RosterEntry& e = w.entry;
    if (!hex_exact(w.device_pub, e.device_pub)) return fail(ErrorKind::Internal, "roster entry bad device_pub");
    auto cbor = crypto::hex_decode(w.cert_cbor);
    if (!cbor) return fail(ErrorKind::Internal, "roster entry bad cert_cbor");
    e.cert_cbor = std::move(*cbor);
    if (!hex_exact(w.cert_sig, e.cert_sig)) return fail(ErrorKind::Internal, "roster entry bad cert_sig");
    normalize_roster_entry_ids(e);
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace qv::identity
