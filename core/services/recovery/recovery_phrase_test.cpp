/*
 * Tests the phrase coding in both directions: against fixed phrases, against untidy typing,
 * against faulty phrases with their exact error texts, and against a separate Python encoder where
 * that is installed. Small helpers build uniform entropy and repeated-word phrases, so the
 * expected values can be read off the test itself.
 */
#include "core/services/recovery/recovery_phrase.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "testing/temp_dir.h"

namespace qv::recovery {
namespace detail_recovery_phrase_test {

std::string text_of(const crypto::SecretBytes& s) { return {s.view().begin(), s.view().end()}; }

crypto::SecretBytes filled(std::uint8_t byte) {
  crypto::SecretBytes e(16);
  for (auto& b : e.mutable_view()) b = byte;
  return e;
}

// The last word comes on top of the n repeats, so n = 11 makes a full phrase of twelve.
std::string repeat(std::string_view word, int n, std::string_view last) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(word).append(" ");
  return out.append(last);
}

TEST(RecoveryPhrase, KnownEntropiesGiveTheStandardWords) {
  EXPECT_EQ(text_of(encode_recovery_phrase(filled(0).view())), repeat("abandon", 11, "about"));
  // With every entropy bit set, the first eleven indexes are 2047, the end of the list. The
  // twelfth has only seven entropy bits followed by the checksum, which is why its word differs.
  EXPECT_EQ(text_of(encode_recovery_phrase(filled(0xFF).view())), repeat("zoo", 11, "wrong"));
  auto zero = decode_recovery_phrase(repeat("abandon", 11, "about"));
  ASSERT_TRUE(zero.has_value()) << zero.error().text;
  EXPECT_EQ(*zero, filled(0));
}

TEST(RecoveryPhrase, CapitalsAndAnyWhiteSpaceReadAsTheLowerCasePhrase) {
  const crypto::SecretBytes entropy = crypto::recovery_entropy();
  std::string typed = text_of(encode_recovery_phrase(entropy.view()));
  for (auto& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The first and last of the eleven gaps are changed and the others stay single blanks, so mixed
  // separators meet in one phrase.
  typed.replace(typed.find(' '), 1, "\t");
  typed.replace(typed.rfind(' '), 1, "\xE3\x80\x80  ");  // an ideographic space and two blanks
  auto decoded = decode_recovery_phrase("  " + typed + " \n");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, entropy);
}

TEST(RecoveryPhrase, RefusalsNameTheFirstFaultAndNoWord) {
  const std::string eleven = repeat("abandon", 10, "about");
  // The phrase with unknown words at positions 5 and 11 shows that the earlier one is reported.
  // The two checksum cases use listed words throughout, so they get past the count and the lookup.
  struct Case {
    std::string phrase;
    std::string text;
  } cases[] = {
      {eleven, "recovery phrase must be 12 words, got 11"},
      {eleven + " abandon about", "recovery phrase must be 12 words, got 13"},
      {"", "recovery phrase must be 12 words, got 0"},
      {"abandon abandon abandon abandon qvword abandon abandon abandon abandon abandon notword about",
       "recovery phrase word 5 is not in the BIP-39 wordlist"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon ab\xC3\xA9",
       "recovery phrase word 12 is not in the BIP-39 wordlist"},
      {repeat("abandon", 11, "abandon"), "recovery phrase checksum invalid — check for a mistyped word"},
      {repeat("zoo", 11, "zoo"), "recovery phrase checksum invalid — check for a mistyped word"},
  };
  for (const auto& c : cases) {
    auto r = decode_recovery_phrase(c.phrase);
    ASSERT_FALSE(r.has_value()) << c.phrase;
    EXPECT_EQ(r.error(), QvError(ErrorKind::InvalidArgument, c.text)) << c.phrase;
  }
}

TEST(RecoveryPhrase, AgreesWithAnIndependentEncoderOnRandomEntropy) {
  const char* probe = "/usr/bin/python3 -c 'import mnemonic' 2>/dev/null";
  // A non-zero status means that Python or the module is missing, which skips the test instead of
  // failing it.
  if (std::system(probe) != 0) GTEST_SKIP() << "Debian's python3-mnemonic is not installed: the cross-check against it is skipped";
  qv::testing::TempDir dir;
  std::vector<crypto::SecretBytes> entropies;
  {
    // The enclosing block closes the stream, so the file is complete before Python reads it.
    std::ofstream out(dir / "entropies.txt");
    for (int i = 0; i < 200; ++i) {
      entropies.push_back(crypto::recovery_entropy());
      out << crypto::hex_lower(entropies.back().view()) << "\n";
    }
  }
  // The \n escapes put real line breaks into the script; Python does not accept a `for` statement
  // after a semicolon on the same line.
  const std::string command =
      "/usr/bin/python3 -c 'import sys, mnemonic\nm = mnemonic.Mnemonic(\"english\")\n"
      "for line in open(sys.argv[1]): print(m.to_mnemonic(bytes.fromhex(line.strip())))' " +
      (dir / "entropies.txt").string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string all;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) all.append(buf, n);
  // The output is read to its end before closing, and a script that failed shows up in this
  // status.
  ASSERT_EQ(::pclose(pipe), 0);
  std::istringstream lines(all);
  std::string line;
  std::size_t i = 0;
  for (; std::getline(lines, line) && i < entropies.size(); ++i) {
    EXPECT_EQ(text_of(encode_recovery_phrase(entropies[i].view())), line) << i;
    auto back = decode_recovery_phrase(line);
    ASSERT_TRUE(back.has_value()) << i;
    EXPECT_EQ(*back, entropies[i]) << i;
  }
  // The loop also ends when the output runs short, so the count proves that all 200 entropies were
  // compared.
  EXPECT_EQ(i, entropies.size());
}

}  // namespace detail_recovery_phrase_test
}  // namespace qv::recovery
