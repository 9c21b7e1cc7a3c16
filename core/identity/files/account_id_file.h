// account_id.bin: the account id, kept only when it is not the default id
// derived from the account key (layout in identity_file_format.h). Id texts
// are folded to lower case as they come in, so the id held in memory and the
// one read back after a restart are the same text. Every call blocks on disk
// I/O: call from a plain thread or the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/key_id.h"

namespace qv::identity::files {

// Replaces data_dir/account_id.bin with the account id `text` (64 hex digits
// of either case). Errors: Internal "account id is not 64 hex chars"; Io
// "create account id tmp: {}", "write account id: {}", "rename account id: {}"
// (a failed folder flush after the rename is only logged).
Status save_account_id_file(const std::filesystem::path& data_dir, std::string_view text);

// Writes account_id.bin when `text` differs byte for byte from the default id
// of `account_public` (so the default id in upper case is written), else
// removes the file (a missing file is fine; another
// failure is Io "remove account id: {}"). Errors of save_account_id_file
// otherwise; a text that is not 64 hex digits is refused even when the file
// would be removed.
Status store_account_id(const std::filesystem::path& data_dir, std::string_view text,
                        const crypto::Ed25519PublicKey& account_public);

// The account id in data_dir/account_id.bin; nullopt when there is no such
// file. Errors: Io "read account id: {}"; Internal "account id file malformed"
// for a file that is not exactly 38 bytes starting "QVID" 01 00.
Result<std::optional<AccountId>> read_account_id_file(const std::filesystem::path& data_dir);

}  // namespace qv::identity::files
