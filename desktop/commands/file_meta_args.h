// The front end's two file forms: `FileMetaInput` (one file's description, the
// "files" argument of the send-session commands) and `FilePathEntry` (the
// local file behind one announced file, the "paths" argument of
// set_send_file_paths), their readers, the conversion to the core's FileMeta,
// the attachment of paths to a session's file list, and the write-back form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/command_error.h"
#include "core/transfer/file_meta.h"
#include "desktop/commands/command_context.h"

namespace qv::desktop {

// Kept exactly as the front end sent it: the hex texts are not re-encoded.
struct FileMetaInput {
  std::optional<std::string> kind;
  std::string file_id;
  std::string name;
  std::uint64_t size = 0;
  std::string mime_type;
  std::string merkle_root;
  std::vector<std::string> block_hashes;
  std::uint32_t block_size = 0;
  std::string sha256;
};

struct FilePathEntry {
  std::string file_id;
  std::string path;
};

// One file of a session's list: its description and local path (empty until
// set_send_file_path(s) names one).
struct SessionFile {
  FileMetaInput meta;
  std::string path;
};

// The reader's own message for one value (no command framing), or the list.
std::expected<std::vector<FileMetaInput>, std::string> read_file_meta_list(const nlohmann::json& v);
std::expected<std::vector<FilePathEntry>, std::string> read_file_path_list(const nlohmann::json& v);

// The argument `key` of the call, refused with the framework's argument error
// ("invalid args `{key}` for command `{name}`: {reader's message}").
ArgResult<std::vector<FileMetaInput>> deserialize_file_metas(const CommandContext& c, std::string_view key = "files");
ArgResult<std::vector<FilePathEntry>> deserialize_file_path_entries(const CommandContext& c,
                                                                   std::string_view key = "paths");

// InvalidArgument "file_id must be 16-byte hex", "merkle_root must be 32-byte
// hex", "sha256 must be 32-byte hex", "block hash must be 32-byte hex".
std::expected<transfer::FileMeta, CommandError> file_meta_to_core(const FileMetaInput& in);

// Each entry replaces the path of the first file whose fileId text equals its
// own byte for byte; InvalidArgument "unknown file_id: {}" stops at the first
// entry without a file (the earlier ones stay attached). The caller holds the
// list's lock.
std::expected<void, CommandError> attach_file_paths(std::vector<SessionFile>& files,
                                                    const std::vector<FilePathEntry>& entries);

FileMetaInput file_meta_to_input(const transfer::FileMeta& meta);
// The JSON object, keys in declaration order.
std::string serialize_file_manifest_entry(const FileMetaInput& in);

// read_file_meta's block sizes: 0 (the default 4 MiB) or 4096..16777216;
// InvalidArgument "blockSize must be 0 or 4096..16777216" otherwise.
std::expected<void, CommandError> check_describe_block_size(std::uint32_t block_size);

}  // namespace qv::desktop
