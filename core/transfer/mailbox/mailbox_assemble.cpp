/*
 * Streams two files into one through a single buffer, hashing the bytes as they are written, so
 * the joined file is checked without being read back. The prefix is copied by count and must
 * supply each byte asked for, while the tail is copied until it ends. Only then is the digest
 * compared, and a mismatch removes the output.
 */
#include "core/transfer/mailbox/mailbox_assemble.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/crypto/sha256.h"
#include "core/platform/posix/errno_text.h"
#include "core/platform/posix/unique_fd.h"

namespace qv::transfer {
namespace {

// Reads until `out` is full or the file ends; the count, or -errno.
ssize_t assemble_read(int fd, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Since the loop retries partial reads, a count below out.size() means the end of the file,
    // which lets the prefix loop treat it as an error.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

Status mailbox_assemble(const std::filesystem::path& prefix, std::uint64_t prefix_len,
                        const std::filesystem::path& tail, const std::filesystem::path& output,
                        const crypto::Sha256Digest& expected, std::size_t piece) {
  // The output is truncated before either input is opened, so it must not be the same file as the
  // prefix or the tail.
  const platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.ok()) return fail(ErrorKind::Io, "create assembled: " + platform::errno_text(errno));
  const platform::UniqueFd head(::open(prefix.c_str(), O_RDONLY | O_CLOEXEC));
  if (!head.ok()) return fail(ErrorKind::Io, "open prefix: " + platform::errno_text(errno));
  // At least one byte: with an empty buffer the prefix loop would copy nothing and `left` would
  // never fall.
  std::vector<std::uint8_t> buf(std::max<std::size_t>(piece, 1));
  crypto::Sha256 digest;
  for (std::uint64_t left = prefix_len; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = assemble_read(head.get(), std::span(buf).first(want));
    if (n < 0 || static_cast<std::size_t>(n) != want) {
      return fail(ErrorKind::Io, fmt::format("read prefix (need {} bytes): {}", prefix_len,
                                             n < 0 ? platform::errno_text(static_cast<int>(-n)) : "the prefix ended early"));
    }
    if (const int err = platform::write_all(out.get(), std::span(buf).first(want)); err != 0) {
      return fail(ErrorKind::Io, "write prefix: " + platform::errno_text(err));
    }
    digest.update(std::span(buf).first(want));
    left -= want;
  }
  const platform::UniqueFd rest(::open(tail.c_str(), O_RDONLY | O_CLOEXEC));
  if (!rest.ok()) return fail(ErrorKind::Io, "open tail: " + platform::errno_text(errno));
  for (;;) {
    const ssize_t n = assemble_read(rest.get(), buf);
    if (n < 0) return fail(ErrorKind::Io, "read tail: " + platform::errno_text(static_cast<int>(-n)));
    if (n == 0) break;
    const auto got = std::span(buf).first(static_cast<std::size_t>(n));
    if (const int err = platform::write_all(out.get(), got); err != 0) {
      return fail(ErrorKind::Io, "write tail: " + platform::errno_text(err));
    }
    digest.update(got);
  }
  if (!crypto::equal_ct(digest.finish(), expected)) {
    // The error_code overload does not throw, so a failed removal still ends in the mismatch
    // error.
    std::error_code ec;
    std::filesystem::remove(output, ec);
    return fail(ErrorKind::VerificationFailed, "assembled remainder SHA-256 mismatch (prefix+tail != complete file)");
  }
  return {};
}

}  // namespace qv::transfer
