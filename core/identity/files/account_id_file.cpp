/*
 * Keeps account_id.bin as a 6-byte header followed by the 32 raw bytes that the 64 hex digits
 * stand for. Both writers pass the text through checked_text before they touch the disk, and
 * store_account_id then either hands over to save_account_id_file or unlinks the file. The reader
 * turns a missing file into an empty optional, which callers can tell apart from a damaged one.
 */
#include "core/identity/files/account_id_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/identity_file_io_internal.h"
#include "core/identity/files/read_whole_file.h"

namespace qv::identity::files {
namespace {

// Replaces the parser's own error with one fixed text, so both writers refuse a bad id in the same
// words.
Result<AccountId> checked_text(std::string_view text) {
  auto id = AccountId::from_text(text);
  if (!id) return fail(ErrorKind::Internal, "account id is not 64 hex chars");
  return id;
}

}  // namespace

Status save_account_id_file(const std::filesystem::path& data_dir, std::string_view text) {
  auto id = checked_text(text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto value = crypto::hex_decode(id->text());
  // The reader accepts one file size only, so a value of another length must not be written.
  if (!value || value->size() != kAccountIdValueSize) return fail(ErrorKind::Internal, "account id is not 64 hex chars");

  crypto::Bytes bytes(kAccountIdHeader.begin(), kAccountIdHeader.end());
  bytes.insert(bytes.end(), value->begin(), value->end());
  static constexpr WriteTexts kTexts{
      .create = "create account id tmp: {}",
      .write = "write account id: {}",
      .fsync = "write account id: {}",
      .rename = "rename account id: {}",
  };
  return replace_file(data_dir, kAccountIdFile, bytes, kTexts);
}

Status store_account_id(const std::filesystem::path& data_dir, std::string_view text,
                        const crypto::Ed25519PublicKey& account_public) {
  auto id = checked_text(text);
  if (!id) return std::unexpected(std::move(id.error()));
  // Byte for byte against the default text: the default id in upper case is
  // written out, and reads back in lower case.
  if (text != AccountId::of_key(account_public).text()) return save_account_id_file(data_dir, id->text());

  const auto path = data_dir / kAccountIdFile;
  // ENOENT counts as done, and the folder is flushed even then, so a repeated call can complete a
  // removal whose flush failed before.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return fail(ErrorKind::Io, fmt::format("remove account id: {}", errno_text(errno)));
  if (int err = sync_folder(data_dir)) return fail(ErrorKind::Io, fmt::format("sync account id dir: {}", errno_text(err)));
  return {};
}

Result<std::optional<AccountId>> read_account_id_file(const std::filesystem::path& data_dir) {
  auto read = read_whole_file(data_dir / kAccountIdFile);
  // ENOENT alone means "no file"; treating another failure the same way would hide a stored id.
  if (!read && read.error() == ENOENT) return std::optional<AccountId>{};
  if (!read) return fail(ErrorKind::Io, fmt::format("read account id: {}", errno_text(read.error())));
  const crypto::ByteView bytes = *read;
  // The size is compared first because first() needs at least six bytes; an empty file stops
  // there.
  if (bytes.size() != kAccountIdFileSize || !std::ranges::equal(bytes.first(kAccountIdHeader.size()), kAccountIdHeader))
    return fail(ErrorKind::Internal, "account id file malformed");
  auto id = AccountId::from_text(crypto::hex_lower(bytes.subspan(kAccountIdHeader.size())));
  if (!id) return fail(ErrorKind::Internal, "account id file malformed");
  return std::optional<AccountId>{std::move(*id)};
}

}  // namespace qv::identity::files
