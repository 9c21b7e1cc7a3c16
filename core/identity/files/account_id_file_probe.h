// Whether this device has written its account id file, without reading it.
// The account-rotation install writes the file when the answer is false; the
// server credentials carry the answer; the recovery key-chain check refuses to
// go on when the file exists but no key chain proves the id.
#pragma once

#include <filesystem>

#include "core/domain/error.h"

namespace qv::identity::files {

// True when data_dir/account_id.bin exists as an entry of any kind (symbolic
// links followed); false when the entry or data_dir itself is missing. Any
// other failure (a folder that may not be searched, a data_dir that names a
// file) is Io "stat account id: {}" with the system's text. Blocks on one stat.
Result<bool> account_id_file_exists(const std::filesystem::path& data_dir);

}  // namespace qv::identity::files
