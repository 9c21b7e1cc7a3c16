// How a file is described for a transfer: its name, size, whole-file SHA-256,
// the SHA-256 of each fixed-size block and a Merkle root over those, with a
// random 16-byte file id that keys every per-file table and the per-file
// sealing key. Three forms of one record: `FileMeta` (the core's), its JSON
// form (stores and clipboard bodies: byte strings as arrays of numbers), and
// `FileDesc`, one entry of a prepare request's "files" (byte strings as hex).
//
// Everything here is pure and thread-safe except file_meta_of and
// file_metas_of, which block on file I/O and must run off any event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::transfer {

// Blocks are 4 MiB unless another size is asked for; a block size of 0 means
// this one wherever a size is read.
inline constexpr std::uint32_t kDefaultBlockSize = 4'194'304;
inline constexpr std::size_t kFileIdSize = 16;

using FileId = crypto::ByteArray<kFileIdSize>;

enum class FileKind : std::uint8_t { File = 0, Text = 1 };

struct FileMeta {
  FileKind kind = FileKind::File;
  std::string file_name;  // the final path component, valid UTF-8
  std::uint64_t size = 0;
  crypto::Sha256Digest sha256{};
  std::vector<crypto::Sha256Digest> block_hashes;
  crypto::Sha256Digest merkle_root{};
  std::uint32_t block_size = kDefaultBlockSize;
  FileId file_id{};

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// The wire form inside a prepare request. Hex texts are written lower case and
// read in either case; reading a FileDesc does not check them (file_desc_to_meta
// does).
struct FileDesc {
  std::string file_id;  // 32 hex
  std::string file_name;
  std::uint64_t size = 0;
  std::string sha256;       // 64 hex
  std::string merkle_root;  // 64 hex
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;  // carried unchanged, 0 included
  FileKind kind = FileKind::File;

  friend bool operator==(const FileDesc&, const FileDesc&) = default;
};

// Describes the regular file at `path` (block_size 0 = 4 MiB), reading it
// once from start to end in block-sized reads: the size is stat's, the
// digests cover the bytes the read found. A file of more than one block has
// its whole-file digest and its block digests computed on other threads
// while the calling one reads on (a few, for this call only). A file
// unchanged since the process last described it (kept_descriptions.h) is
// not read again: its kept description comes back with a new file id.
// Errors: InvalidArgument "path has no file name", "path is a directory",
// "empty file"; Io "stat: {}", "open: {}", "read: {}". Blocking; thread-safe.
Result<FileMeta> file_meta_of(const std::filesystem::path& path, std::uint32_t block_size);

// file_meta_of of each path, in their order, a few files side by side (at
// most two at once, the calling thread one of them); a file of one block is
// read and hashed by its own thread alone. Errors: the first failing path's.
// Blocking; thread-safe.
Result<std::vector<FileMeta>> file_metas_of(const std::vector<std::filesystem::path>& paths,
                                            std::uint32_t block_size);

// The Merkle root over block hashes: leaves SHA-256(00 ‖ h), nodes
// SHA-256(01 ‖ l ‖ r), an odd last node promoted unchanged; no hashes give 32
// zero bytes.
crypto::Sha256Digest merkle_root_of(const std::vector<crypto::Sha256Digest>& hashes);

// The effective block size: `block_size`, or 4 MiB for 0.
constexpr std::uint32_t effective_block_size(std::uint32_t block_size) {
  return block_size == 0 ? kDefaultBlockSize : block_size;
}

// The number of blocks a file of `size` bytes has at `block_size` (0 = 4 MiB):
// max(1, ⌈size / B⌉), so an empty file still travels as one empty block.
std::uint64_t block_count_for(std::uint64_t size, std::uint32_t block_size);

// Plaintext length of block `index` of a file of `size` bytes.
std::uint64_t block_length_at(std::uint64_t size, std::uint32_t block_size, std::uint64_t index);

// FileDesc → FileMeta. On failure the code of the first bad field, in this
// order: "bad-file-id", "bad-sha256", "bad-merkle", "bad-block-hash". The root
// is not checked against the hashes here.
std::expected<FileMeta, std::string> file_desc_to_meta(const FileDesc& desc);
FileDesc file_meta_to_desc(const FileMeta& meta);

// JSON of FileMeta: one object, members in the order kind (Text only),
// file_name, size, sha256, block_hashes, merkle_root, block_size, file_id.
nlohmann::json file_meta_to_json(const FileMeta& meta);
std::string file_meta_to_json_text(const FileMeta& meta);
// Reads the object form (any member order, unknown members skipped, "kind"
// optional) or the eight-value array form. Errors are Protocol texts naming the
// member concerned ("file meta: missing member size", "file meta: sha256: ...").
Result<FileMeta> file_meta_from_json(const nlohmann::json& value);
// Strict text reader: duplicate members refused.
Result<FileMeta> file_meta_from_json_text(std::string_view text);

// JSON of one FileDesc: file_id, file_name, size, sha256, merkle_root,
// block_hashes, block_size, then kind only for Text.
nlohmann::json file_desc_to_json(const FileDesc& desc);
std::string file_desc_to_json_text(const FileDesc& desc);
Result<FileDesc> file_desc_from_json(const nlohmann::json& value);
// A whole "files" array at once.
Result<std::vector<FileDesc>> file_descs_from_json(const nlohmann::json& value);

}  // namespace qv::transfer
