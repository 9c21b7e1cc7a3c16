// Joins the prefix of a file that arrived live with the tail that came
// through the mailbox, and checks the joined file against the complete
// file's digest. Blocking file work; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::transfer {

// Writes the first `prefix_len` bytes of `prefix`, then all of `tail`, to
// `output` (created or truncated), in pieces of at most `piece` bytes. Errors:
// Io "create assembled: {}", "open prefix: {}", "read prefix (need {} bytes):
// {}" (also for a prefix shorter than asked; the output stays for the caller
// to discard), "write prefix: {}", "open tail: {}", "read tail: {}", "write
// tail: {}"; VerificationFailed "assembled remainder SHA-256 mismatch
// (prefix+tail != complete file)", the output deleted.
Status mailbox_assemble(const std::filesystem::path& prefix, std::uint64_t prefix_len,
                        const std::filesystem::path& tail, const std::filesystem::path& output,
                        const crypto::Sha256Digest& expected, std::size_t piece = 262'144);

}  // namespace qv::transfer
