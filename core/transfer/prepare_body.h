// The body of a prepare request: the session, the sender's ephemeral key of
// the session, and the files. Read by the LAN data server's prepare route and
// by the in-band engine from the session's own channel.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/transfer/file_meta.h"

namespace qv::transfer {

struct PrepareUploadBody {
  std::string session_id;       // 32 hex, either case
  std::string session_pub_key;  // 43 base64url characters, no padding
  std::vector<FileDesc> files;
};

// Reads the body: an object (other members skipped, duplicates refused) or
// the three values as an array. A short description on failure. Pure.
std::expected<PrepareUploadBody, std::string> read_prepare_body(std::string_view text);

}  // namespace qv::transfer
