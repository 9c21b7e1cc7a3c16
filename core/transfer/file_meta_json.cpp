// The JSON forms of a file's description (FileMeta's, with byte strings as
// arrays of numbers) and its hex form inside a prepare request (FileDesc).
#include "core/transfer/file_meta.h"

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/strict_json.h"

namespace qv::transfer {
namespace {

// Reads an array of exactly N numbers 0..255.
template <std::size_t N>
std::optional<crypto::ByteArray<N>> fm_byte_array(const nlohmann::json& v) {
  // The length is checked first, so 31 or 33 numbers are refused rather than padded or cut to fit
  // N.
  if (!v.is_array() || v.size() != N) return std::nullopt;
  crypto::ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& e = v[i];
    // A non-negative number may be held as unsigned (parsed text) or as signed (a value built in
    // code from an int), so both are taken. -1, 5.0 and "5" are refused, and get<std::uint64_t>
    // below never sees a negative.
    if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0)) return std::nullopt;
    auto n = e.get<std::uint64_t>();
    // Checked before the cast, which would turn 256 into 0.
    if (n > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(n);
  }
  return out;
}

// Takes an unsigned number as it stands and a signed one when it is not negative. Floats are
// refused even when whole, which also refuses integers past 64 bits, since nlohmann's parser turns
// those into floats.
std::optional<std::uint64_t> fm_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The range is checked while the number still has 64 bits: 4294967296 gives nullopt, where a bare
// cast would give 0.
std::optional<std::uint32_t> fm_u32(const nlohmann::json& v) {
  auto n = fm_u64(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// The match is exact, so "File" or "folder" gives nullopt, and the readers turn that into an error
// rather than fall back to a plain file.
std::optional<FileKind> fm_kind(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "file") return FileKind::File;
  if (s == "text") return FileKind::Text;
  return std::nullopt;
}

// Json is the type of the document being built, so the nested arrays match the object they go
// into. Bytes go in as numbers: 0x00 and 0xff become 0 and 255.
template <class Json, std::size_t N>
Json fm_array_json(const crypto::ByteArray<N>& a) {
  auto out = Json::array();
  for (auto b : a) out.push_back(b);
  return out;
}

// The object forms, for either JSON type (ordered for text).
template <class Json>
Json fm_meta_json(const FileMeta& meta) {
  // With ordered_json the order of these assignments is the order of the text, so moving a line
  // changes what is written; nlohmann::json sorts by key instead.
  Json j = Json::object();
  // Only a text carries a kind, and it comes first. A plain file leaves it out, and the reader
  // then keeps FileMeta's default.
  if (meta.kind == FileKind::Text) j["kind"] = "text";
  j["file_name"] = meta.file_name;
  j["size"] = meta.size;
  j["sha256"] = fm_array_json<Json>(meta.sha256);
  auto hashes = Json::array();
  for (const auto& h : meta.block_hashes) hashes.push_back(fm_array_json<Json>(h));
  j["block_hashes"] = std::move(hashes);
  j["merkle_root"] = fm_array_json<Json>(meta.merkle_root);
  j["block_size"] = meta.block_size;
  j["file_id"] = fm_array_json<Json>(meta.file_id);
  return j;
}

// The digests and the id are already hex strings here and go in unchanged. Unlike in fm_meta_json,
// the kind comes last, which matches the array form that file_desc_from_json reads.
template <class Json>
Json fm_desc_json(const FileDesc& desc) {
  Json j = Json::object();
  j["file_id"] = desc.file_id;
  j["file_name"] = desc.file_name;
  j["size"] = desc.size;
  j["sha256"] = desc.sha256;
  j["merkle_root"] = desc.merkle_root;
  j["block_hashes"] = desc.block_hashes;
  j["block_size"] = desc.block_size;
  if (desc.kind == FileKind::Text) j["kind"] = "text";
  return j;
}

// Gives texts such as "file meta: size: expected an unsigned 64-bit number". Being a
// std::unexpected, it can be returned from a function with any Result type.
std::unexpected<QvError> fm_bad(std::string_view what, std::string_view member, std::string_view why) {
  return fail(ErrorKind::Protocol, std::string(what) + ": " + std::string(member) + ": " + std::string(why));
}

// The members of an object form in the order a missing one is reported, or the
// values of the array form in declaration order (kind first).
struct FmSlots {
  // Borrowed pointers into the value that was read, good only while that value lives and is not
  // changed. nullptr means the member is absent; a member that is there but holds JSON null has a
  // pointer of its own.
  std::array<const nlohmann::json*, 8> v{};
};

// Collects members by name for an object, or positions for an array whose
// positions follow `array_order`. `missing_order` lists the required names in
// the order the first missing one is named. Index 0 of every table is "kind".
Result<FmSlots> fm_collect(const nlohmann::json& value, std::string_view what,
                           const std::array<std::string_view, 8>& names) {
  FmSlots slots;
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(std::string(names[i]));
      // Absent names leave their slot null for the caller to judge, and members outside `names`
      // are never looked up, so unknown ones pass unnoticed.
      if (it != value.end()) slots.v[i] = &*it;
    }
    return slots;
  }
  if (value.is_array()) {
    // The length must match exactly, so in the array form no slot is left null.
    if (value.size() != names.size()) {
      return fail(ErrorKind::Protocol, std::string(what) + ": array form needs " + std::to_string(names.size()) +
                                           " values, got " + std::to_string(value.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) slots.v[i] = &value[i];
    return slots;
  }
  return fail(ErrorKind::Protocol, std::string(what) + ": not an object or array");
}

}  // namespace

// The hex fields are decoded in a fixed order and the first bad one decides the code: with both
// the id and the sha256 broken the answer is "bad-file-id". Only the hex is checked; the name,
// size, block size and kind are copied as they stand.
std::expected<FileMeta, std::string> file_desc_to_meta(const FileDesc& desc) {
  FileMeta meta;
  if (!crypto::hex_decode_into(desc.file_id, meta.file_id)) return std::unexpected<std::string>("bad-file-id");
  if (!crypto::hex_decode_into(desc.sha256, meta.sha256)) return std::unexpected<std::string>("bad-sha256");
  if (!crypto::hex_decode_into(desc.merkle_root, meta.merkle_root)) return std::unexpected<std::string>("bad-merkle");
  // Sized up front so that each digest is decoded in place and block i keeps index i.
  meta.block_hashes.resize(desc.block_hashes.size());
  for (std::size_t i = 0; i < desc.block_hashes.size(); ++i) {
    if (!crypto::hex_decode_into(desc.block_hashes[i], meta.block_hashes[i])) {
      return std::unexpected<std::string>("bad-block-hash");
    }
  }
  meta.kind = desc.kind;
  meta.file_name = desc.file_name;
  meta.size = desc.size;
  meta.block_size = desc.block_size;
  return meta;
}

// The way back from file_desc_to_meta, with no failing case. Hex is written in lower case, so a
// desc that came with upper-case digits does not return letter for letter.
FileDesc file_meta_to_desc(const FileMeta& meta) {
  FileDesc d;
  d.file_id = crypto::hex_lower(meta.file_id);
  d.file_name = meta.file_name;
  d.size = meta.size;
  d.sha256 = crypto::hex_lower(meta.sha256);
  d.merkle_root = crypto::hex_lower(meta.merkle_root);
  d.block_hashes.reserve(meta.block_hashes.size());
  for (const auto& h : meta.block_hashes) d.block_hashes.push_back(crypto::hex_lower(h));
  d.block_size = meta.block_size;
  d.kind = meta.kind;
  return d;
}

nlohmann::json file_meta_to_json(const FileMeta& meta) { return fm_meta_json<nlohmann::json>(meta); }

// A file name need not be valid UTF-8, and dump throws on such bytes by default. The replace
// handler writes U+FFFD instead, so such a name does not come back byte for byte. The -1 keeps the
// text on one line.
std::string file_meta_to_json_text(const FileMeta& meta) {
  // ordered_json keeps the members in the order written.
  return fm_meta_json<nlohmann::ordered_json>(meta).dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
}

// Both forms are first brought into slots, then share one set of checks. Missing members are
// reported before wrong values: an object with size -1 and no file_id fails for file_id.
Result<FileMeta> file_meta_from_json(const nlohmann::json& value) {
  static constexpr std::string_view kWhat = "file meta";
  // Declaration order; a missing member is named in this order too (kind aside).
  static constexpr std::array<std::string_view, 8> kNames = {
      "kind", "file_name", "size", "sha256", "block_hashes", "merkle_root", "block_size", "file_id"};
  auto slots = fm_collect(value, kWhat, kNames);
  if (!slots) return fail(slots.error());
  // Starts at 1 because the kind in slot 0 is optional.
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (slots->v[i] == nullptr) return fail(ErrorKind::Protocol, "file meta: missing member " + std::string(kNames[i]));
  }
  FileMeta m;
  // An absent kind keeps the default. Null counts as absent in the array form only, where the
  // position can't be left out; in an object it goes to fm_kind and is refused.
  if (const auto* k = slots->v[0]; k != nullptr && !(value.is_array() && k->is_null())) {
    auto kind = fm_kind(*k);
    if (!kind) return fm_bad(kWhat, "kind", "expected \"file\" or \"text\"");
    m.kind = *kind;
  }
  const auto& name = *slots->v[1];
  if (!name.is_string()) return fm_bad(kWhat, "file_name", "expected a string");
  m.file_name = name.get<std::string>();
  auto size = fm_u64(*slots->v[2]);
  if (!size) return fm_bad(kWhat, "size", "expected an unsigned 64-bit number");
  m.size = *size;
  auto sha = fm_byte_array<32>(*slots->v[3]);
  if (!sha) return fm_bad(kWhat, "sha256", "expected 32 numbers 0 to 255");
  m.sha256 = *sha;
  const auto& hashes = *slots->v[4];
  if (!hashes.is_array()) return fm_bad(kWhat, "block_hashes", "expected an array");
  m.block_hashes.reserve(hashes.size());
  // One bad digest refuses the whole description, so the hashes are never a partial list.
  for (const auto& h : hashes) {
    auto d = fm_byte_array<32>(h);
    if (!d) return fm_bad(kWhat, "block_hashes", "expected arrays of 32 numbers 0 to 255");
    m.block_hashes.push_back(*d);
  }
  auto root = fm_byte_array<32>(*slots->v[5]);
  if (!root) return fm_bad(kWhat, "merkle_root", "expected 32 numbers 0 to 255");
  m.merkle_root = *root;
  auto bs = fm_u32(*slots->v[6]);
  if (!bs) return fm_bad(kWhat, "block_size", "expected an unsigned 32-bit number");
  m.block_size = *bs;
  // The id has 16 bytes, so a 32-byte digest put here by mistake is refused by its length.
  auto id = fm_byte_array<16>(*slots->v[7]);
  if (!id) return fm_bad(kWhat, "file_id", "expected 16 numbers 0 to 255");
  m.file_id = *id;
  return m;
}

// The slots point into doc, which lives until the call returns; the result holds copies.
Result<FileMeta> file_meta_from_json_text(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return fail(ErrorKind::Protocol, "file meta: " + doc.error());
  return file_meta_from_json(*doc);
}

nlohmann::json file_desc_to_json(const FileDesc& desc) { return fm_desc_json<nlohmann::json>(desc); }

std::string file_desc_to_json_text(const FileDesc& desc) {
  return fm_desc_json<nlohmann::ordered_json>(desc).dump(-1, ' ', false,
                                                         nlohmann::ordered_json::error_handler_t::replace);
}

Result<FileDesc> file_desc_from_json(const nlohmann::json& value) {
  static constexpr std::string_view kWhat = "file desc";
  // Array form: declaration order with kind last; index 0 of kNames is kind.
  static constexpr std::array<std::string_view, 8> kNames = {
      "kind", "file_id", "file_name", "size", "sha256", "merkle_root", "block_hashes", "block_size"};
  FmSlots slots;
  // fm_collect expects the kind at position 0, but this array form has it last, so the positions
  // are mapped here: value[0] (file_id) goes to slot 1, value[6] (block_size) to slot 7 and
  // value[7] (kind) to slot 0. The object form needs no such shift.
  if (value.is_array()) {
    if (value.size() != 8) {
      return fail(ErrorKind::Protocol, "file desc: array form needs 8 values, got " + std::to_string(value.size()));
    }
    for (std::size_t i = 1; i < 8; ++i) slots.v[i] = &value[i - 1];
    slots.v[0] = &value[7];
  } else {
    auto got = fm_collect(value, kWhat, kNames);
    if (!got) return fail(got.error());
    slots = *got;
  }
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (slots.v[i] == nullptr) return fail(ErrorKind::Protocol, "file desc: missing member " + std::string(kNames[i]));
  }
  FileDesc d;
  if (const auto* k = slots.v[0]; k != nullptr && !(value.is_array() && k->is_null())) {
    auto kind = fm_kind(*k);
    if (!kind) return fm_bad(kWhat, "kind", "expected \"file\" or \"text\"");
    d.kind = *kind;
  }
  // Reads slot i as a string and names it from kNames[i], so the index alone ties value and error
  // text together. The slot must be non-null, which the loop above has settled. Hex is not checked
  // here; file_desc_to_meta does that.
  auto str = [&](std::size_t i, std::string& out) -> Status {
    if (!slots.v[i]->is_string()) return fm_bad(kWhat, kNames[i], "expected a string");
    out = slots.v[i]->get<std::string>();
    return {};
  };
  if (auto s = str(1, d.file_id); !s) return fail(s.error());
  if (auto s = str(2, d.file_name); !s) return fail(s.error());
  auto size = fm_u64(*slots.v[3]);
  if (!size) return fm_bad(kWhat, "size", "expected an unsigned 64-bit number");
  d.size = *size;
  if (auto s = str(4, d.sha256); !s) return fail(s.error());
  if (auto s = str(5, d.merkle_root); !s) return fail(s.error());
  const auto& hashes = *slots.v[6];
  if (!hashes.is_array()) return fm_bad(kWhat, "block_hashes", "expected an array of strings");
  d.block_hashes.reserve(hashes.size());
  for (const auto& h : hashes) {
    if (!h.is_string()) return fm_bad(kWhat, "block_hashes", "expected an array of strings");
    d.block_hashes.push_back(h.get<std::string>());
  }
  auto bs = fm_u32(*slots.v[7]);
  if (!bs) return fm_bad(kWhat, "block_size", "expected an unsigned 32-bit number");
  d.block_size = *bs;
  return d;
}

// All or nothing: the first bad entry's error is returned as it is, without its index. An empty
// array gives an empty vector.
Result<std::vector<FileDesc>> file_descs_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail(ErrorKind::Protocol, "files: expected an array");
  std::vector<FileDesc> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto d = file_desc_from_json(e);
    if (!d) return fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qv::transfer
