// The metadata document sealed into block 0 of a mailbox envelope: what the
// recipient needs to open, check and name the file. Written as one compact
// JSON object with its members in a fixed order; read from that object or
// from an array of the same values in the same order, so that other writers
// of the format are read too. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qv::transfer {

struct MetaJson {
  std::uint8_t v = 1;
  std::string session_id;  // 32 lowercase hex
  std::string file_id;     // 32 lowercase hex
  std::uint32_t pb = 0;    // plaintext block size
  std::uint64_t file_size = 0;
  std::string full_sha;  // 64 lowercase hex of the carried bytes
  std::string filename;
  std::string mime;
  std::vector<std::string> block_hashes;  // 64 lowercase hex each, one per data block
  std::uint64_t file_offset = 0;
  std::string assembled_sha;  // for a remainder: the complete file's digest, else ""
  std::string from_device;
  std::string group_id;    // left out when empty
  std::string group_name;  // left out when empty
  // The sender device's signature over what names it (mailbox_sender.h),
  // standard Base64; written last and only beside a from_device. Readers
  // that do not know it ignore it.
  std::string from_sig;

  friend bool operator==(const MetaJson&, const MetaJson&) = default;
};

// The compact text. Fails with nlohmann's message when a text is not valid
// UTF-8.
std::expected<std::string, std::string> encode_meta_json(const MetaJson& meta);

// Reads either form. The first nine members are required; the rest default.
// A repeated member, a wrong type or a number out of its width is an error
// (a short description); unknown members are ignored.
std::expected<MetaJson, std::string> parse_meta_json(std::string_view text);

}  // namespace qv::transfer
