#include "desktop/commands/file_meta_args.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/json_object_writer.h"
#include "desktop/events/incoming_events.h"

namespace qv::desktop {
namespace detail_file_meta_args {

using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// How the JSON reader names a value it did not expect (as the argument readers do).
std::string found_text(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string:
      return fmt::format("string {}", v.dump(-1, ' ', false, Json::error_handler_t::replace));
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string type_error(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found_text(v), expected);
}

Read<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
  return v.get<std::string>();
}

Read<std::uint64_t> read_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.dump()));
  }
  return std::unexpected(type_error(v, "u64"));
}

Read<std::uint32_t> read_u32(const Json& v) {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    const auto n = v.is_number_unsigned() ? v.get<std::uint64_t>() : static_cast<std::uint64_t>(v.get<std::int64_t>());
    if (n <= UINT32_MAX) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  if (v.is_number_integer()) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.dump()));
  return std::unexpected(type_error(v, "u32"));
}

Read<std::vector<std::string>> read_string_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

Read<std::optional<std::string>> read_kind(const Json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto s = read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  return std::optional<std::string>(std::move(*s));
}

// One field of FileMetaInput, in declaration order.
constexpr std::string_view kMetaKeys[] = {"kind",       "fileId",      "name",      "size",  "mimeType",
                                          "merkleRoot", "blockHashes", "blockSize", "sha256"};
constexpr std::size_t kMetaFields = std::size(kMetaKeys);

std::optional<std::string> read_meta_field(std::size_t i, const Json& v, FileMetaInput& out) {
  auto put = [](auto r, auto& slot) -> std::optional<std::string> {
    if (!r) return std::move(r.error());
    slot = std::move(*r);
    return std::nullopt;
  };
  switch (i) {
    case 0: return put(read_kind(v), out.kind);
    case 1: return put(read_string(v), out.file_id);
    case 2: return put(read_string(v), out.name);
    case 3: return put(read_u64(v), out.size);
    case 4: return put(read_string(v), out.mime_type);
    case 5: return put(read_string(v), out.merkle_root);
    case 6: return put(read_string_list(v), out.block_hashes);
    case 7: return put(read_u32(v), out.block_size);
    default: return put(read_string(v), out.sha256);
  }
}

constexpr std::string_view kPathKeys[] = {"fileId", "path"};

std::optional<std::string> read_path_field(std::size_t i, const Json& v, FilePathEntry& out) {
  auto s = read_string(v);
  if (!s) return std::move(s.error());
  (i == 0 ? out.file_id : out.path) = std::move(*s);
  return std::nullopt;
}

// A record in map or positional form; `keys` fixes both orders. Every field
// is required except those `optional_field` admits (absent = none).
template <class T, std::size_t N, class ReadField>
Read<T> read_record(const Json& v, std::string_view record, const std::string_view (&keys)[N], ReadField read_field,
                    bool first_optional) {
  T out{};
  if (v.is_array()) {
    if (v.size() < N) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record, N));
    }
    if (v.size() > N) return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    for (std::size_t i = 0; i < N; ++i) {
      if (auto e = read_field(i, v[i], out)) return std::unexpected(std::move(*e));
    }
    return out;
  }
  if (!v.is_object()) return std::unexpected(type_error(v, fmt::format("struct {}", record)));
  bool seen[N] = {};
  for (auto it = v.begin(); it != v.end(); ++it) {
    for (std::size_t i = 0; i < N; ++i) {
      if (it.key() != keys[i]) continue;
      if (auto e = read_field(i, it.value(), out)) return std::unexpected(std::move(*e));
      seen[i] = true;
    }
  }
  for (std::size_t i = first_optional ? 1 : 0; i < N; ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", keys[i]));
  }
  return out;
}

template <class T, class ReadOne>
Read<std::vector<T>> read_list(const Json& v, ReadOne read_one) {
  if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = read_one(e);
    if (!r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(*r));
  }
  return out;
}

Rejection framed(const CommandContext& c, std::string_view key, std::string_view reason) {
  return Rejection::text(fmt::format("invalid args `{}` for command `{}`: {}", key, c.name(), reason));
}

template <class T>
ArgResult<T> from_arg(const CommandContext& c, std::string_view key, Read<T> (*read)(const Json&)) {
  auto it = c.args.find(key);
  if (it == c.args.end()) return std::unexpected(framed(c, key, fmt::format("command {} missing required key {}", c.name(), key)));
  auto r = read(*it);
  if (!r) return std::unexpected(framed(c, key, r.error()));
  return std::move(*r);
}

CommandError invalid(std::string text) {
  return CommandError{std::string(kind_name(ErrorKind::InvalidArgument)), std::move(text), std::nullopt};
}

}  // namespace detail_file_meta_args

using namespace detail_file_meta_args;

std::expected<std::vector<FileMetaInput>, std::string> read_file_meta_list(const nlohmann::json& v) {
  return read_list<FileMetaInput>(v, [](const Json& e) {
    return read_record<FileMetaInput>(e, "FileMeta", kMetaKeys, read_meta_field, true);
  });
}

std::expected<std::vector<FilePathEntry>, std::string> read_file_path_list(const nlohmann::json& v) {
  return read_list<FilePathEntry>(v, [](const Json& e) {
    return read_record<FilePathEntry>(e, "FilePathEntry", kPathKeys, read_path_field, false);
  });
}

ArgResult<std::vector<FileMetaInput>> deserialize_file_metas(const CommandContext& c, std::string_view key) {
  return from_arg(c, key, &read_file_meta_list);
}

ArgResult<std::vector<FilePathEntry>> deserialize_file_path_entries(const CommandContext& c, std::string_view key) {
  return from_arg(c, key, &read_file_path_list);
}

std::expected<transfer::FileMeta, CommandError> file_meta_to_core(const FileMetaInput& in) {
  transfer::FileMeta m;
  if (!crypto::hex_decode_into(in.file_id, m.file_id)) return std::unexpected(invalid("file_id must be 16-byte hex"));
  if (!crypto::hex_decode_into(in.merkle_root, m.merkle_root)) {
    return std::unexpected(invalid("merkle_root must be 32-byte hex"));
  }
  if (!crypto::hex_decode_into(in.sha256, m.sha256)) return std::unexpected(invalid("sha256 must be 32-byte hex"));
  m.block_hashes.resize(in.block_hashes.size());
  for (std::size_t i = 0; i < in.block_hashes.size(); ++i) {
    if (!crypto::hex_decode_into(in.block_hashes[i], m.block_hashes[i])) {
      return std::unexpected(invalid("block hash must be 32-byte hex"));
    }
  }
  m.file_name = in.name;
  m.size = in.size;
  m.block_size = in.block_size;
  m.kind = in.kind && *in.kind == "text" ? transfer::FileKind::Text : transfer::FileKind::File;
  return m;
}

std::expected<void, CommandError> attach_file_paths(std::vector<SessionFile>& files,
                                                    const std::vector<FilePathEntry>& entries) {
  for (const auto& e : entries) {
    auto it = std::find_if(files.begin(), files.end(), [&](const SessionFile& f) { return f.meta.file_id == e.file_id; });
    if (it == files.end()) return std::unexpected(invalid("unknown file_id: " + e.file_id));
    it->path = e.path;
  }
  return {};
}

FileMetaInput file_meta_to_input(const transfer::FileMeta& meta) {
  FileMetaInput in;
  in.kind = meta.kind == transfer::FileKind::Text ? "text" : "file";
  in.file_id = crypto::hex_lower(meta.file_id);
  in.name = meta.file_name;
  in.size = meta.size;
  in.mime_type = std::string(mime_for_extension(meta.file_name));
  in.merkle_root = crypto::hex_lower(meta.merkle_root);
  in.block_hashes.reserve(meta.block_hashes.size());
  for (const auto& h : meta.block_hashes) in.block_hashes.push_back(crypto::hex_lower(h));
  in.block_size = meta.block_size;
  in.sha256 = crypto::hex_lower(meta.sha256);
  return in;
}

std::string serialize_file_manifest_entry(const FileMetaInput& in) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.opt_string_member("kind", in.kind);
  (void)w.string_member("fileId", in.file_id);
  (void)w.string_member("name", in.name);
  (void)w.u64_member("size", in.size);
  (void)w.string_member("mimeType", in.mime_type);
  (void)w.string_member("merkleRoot", in.merkle_root);
  (void)w.open_array_member("blockHashes");
  for (const auto& h : in.block_hashes) (void)w.string_element(h);
  (void)w.close_array();
  (void)w.u64_member("blockSize", in.block_size);
  (void)w.string_member("sha256", in.sha256);
  (void)w.close_object();
  return out;
}

std::expected<void, CommandError> check_describe_block_size(std::uint32_t block_size) {
  if (block_size == 0 || (block_size >= 4096 && block_size <= 16'777'216)) return {};
  return std::unexpected(invalid("blockSize must be 0 or 4096..16777216"));
}

}  // namespace qv::desktop
