/*
 * Runs the join over real files in a temporary directory, once with the right prefix length and
 * twice with wrong ones, and checks the result, the exact error and whether the output file
 * remains.
 */
#include "core/transfer/mailbox/mailbox_assemble.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/domain/crypto/sha256.h"
#include "core/transfer/mailbox/mailbox_test_support_internal.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

using mailbox_test::write_file;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(MailboxAssemble, JoinsThePrefixAndTheTailAndChecksTheWhole) {
  qv::testing::TempDir dir;
  const std::string whole = "the live part|the mailbox tail";
  // The prefix file holds 47 bytes, of which the first 14, up to and including the bar, belong to
  // the whole. A length of 13 loses the bar and gives 29 bytes instead of 30, so the digest
  // differs; 100 runs past the end of the file.
  write_file(dir / "prefix", "the live part|and bytes past what was committed");
  write_file(dir / "tail", "the mailbox tail");
  const auto expected = crypto::sha256_digest(crypto::as_bytes(whole));
  struct Case {
    const char* what;
    std::uint64_t prefix_len;
    crypto::Sha256Digest expected;
    std::optional<QvError> error;
    bool output_left;
  };
  const Case cases[] = {
      {"the committed prefix", 14, expected, std::nullopt, true},
      {"a prefix length one short", 13, expected,
       QvError(ErrorKind::VerificationFailed, "assembled remainder SHA-256 mismatch (prefix+tail != complete file)"),
       false},
      {"a prefix shorter than asked", 100, expected,
       QvError(ErrorKind::Io, "read prefix (need 100 bytes): the prefix ended early"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = dir / "out";
    // Pieces of 5 bytes: the copy loops many times over both parts.
    auto st = mailbox_assemble(dir / "prefix", c.prefix_len, dir / "tail", out, c.expected, 5);
    if (c.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), *c.error);
    } else {
      ASSERT_TRUE(st) << st.error().text;
      EXPECT_EQ(read_all(out), whole);
    }
    EXPECT_EQ(std::filesystem::exists(out), c.output_left);
    // The case that ends early leaves its output behind, so it is removed here, after the check
    // for its existence.
    std::filesystem::remove(out);
  }
}

}  // namespace
}  // namespace qv::transfer
