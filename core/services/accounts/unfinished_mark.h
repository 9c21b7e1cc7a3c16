// The unfinished-account mark: a file in the data folder that remembers an
// account created here that nothing claims yet. Its text is the account's id,
// then a line feed and the e-mail address of the last code request when
// there was one (identity::read_account_unfinished_marker reads it). It holds
// an address, so it is written whole, owner-only, through the atomic writer;
// writes and the removal hold one process-wide lock. Blocks on the disk.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/error.h"

namespace qv::accounts {

Status write_unfinished_account_mark(const std::filesystem::path& data_dir, std::string_view account_id,
                                     std::optional<std::string_view> address);

// Removes the mark; a missing mark is fine, any other failure is only logged
// ("unfinished-account mark not removed: {}").
void clear_unfinished_account_mark(const std::filesystem::path& data_dir);

}  // namespace qv::accounts
