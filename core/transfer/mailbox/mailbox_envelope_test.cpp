/*
 * Builds mailbox envelopes from small temporary files and checks their block sizes, exact bytes
 * and failures. Most tests follow one path: a source is written to disk, an envelope is built for
 * a fixed recipient, and blocks are then asked for by index. Block 0 is opened with the
 * recipient's secret, and the key, ids and hashes found there open the data blocks. Data blocks
 * are read from the source file when asked for, so that file must stay unchanged until the last
 * block is taken, except where a test breaks this on purpose.
 */
#include "core/transfer/mailbox/mailbox_envelope.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/transfer/mailbox/mailbox_header.h"
#include "core/transfer/mailbox/mailbox_meta.h"
#include "core/transfer/mailbox/mailbox_test_support_internal.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

using mailbox_test::counting_fill;
using mailbox_test::fixed_secret;
using mailbox_test::write_file;

// Supplies a fixed recipient key pair and a source file in a directory that lives as long as the
// test, because blocks are still read from the file after the build.
struct EnvelopeFixture {
  qv::testing::TempDir dir;
  crypto::SecretBytes recipient_secret = fixed_secret(0x5a);
  // Derived from recipient_secret, so it must stay declared after it: members are initialised in
  // declaration order.
  crypto::X25519PublicKey recipient = crypto::x25519_public_key(recipient_secret.key());

  // Each call writes the same path, so a second call in one test replaces the first file. The size
  // comes from the string and not from the disk, which lets a test change it afterwards to
  // disagree with the file.
  MailboxSource source(const std::string& bytes, std::string name = "a.bin") {
    const auto path = dir / "source";
    write_file(path, bytes);
    MailboxSource s;
    s.path = path;
    s.recipient = recipient;
    s.filename = std::move(name);
    s.mime = "application/octet-stream";
    s.size = bytes.size();
    return s;
  }

  // Returns the blocks in index order. A failed block is reported and leaves an empty entry, so
  // later entries keep their index and the caller's count still matches block_count.
  std::vector<crypto::Bytes> blocks(const MailboxEnvelope& env) {
    std::vector<crypto::Bytes> out;
    for (std::uint32_t n = 0; n < env.block_count; ++n) {
      auto b = envelope_block(env, n);
      EXPECT_TRUE(b) << b.error().text;
      out.push_back(b ? *b : crypto::Bytes{});
    }
    return out;
  }
};

TEST(MailboxEnvelope, BlockShapesFollowTheFileSizeAndTheHeaderEstimate) {
  struct Case {
    const char* what;
    std::size_t size;
    std::size_t name_len;
    std::uint32_t d;
    std::vector<std::size_t> block_lengths;
  };
  // A data block is its plaintext plus 20 bytes, so one byte gives 21. One MiB is 4 x 262144,
  // hence four data blocks after block 0, each 262164 long. Block 0 is as long as a full data
  // block, even when the file's only data block is short.
  const Case cases[] = {
      {"one byte", 1, 5, 4096, {4116, 21}},
      {"one block of its own size", 200'000, 5, 200'000, {200'020, 200'020}},
      {"one MiB", 1 << 20, 5, 262'144, {262'164, 262'164, 262'164, 262'164, 262'164}},
      // 70 + 3783 + 24 + 264 > 4116: the name alone pushes block 0 past 4 KiB.
      {"a long name", 1, 3783, 262'144, {262'164, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EnvelopeFixture fx;
    auto env = build_mailbox_envelope(fx.source(std::string(c.size, 'x'), std::string(c.name_len, 'n')));
    ASSERT_TRUE(env) << env.error().text;
    EXPECT_EQ(env->plain_block_size, c.d);
    EXPECT_EQ(env->block0_len, c.d + 20);
    EXPECT_EQ(env->block_count, c.block_lengths.size());
    // Total size and file hash cover the stored blocks, block 0 included, in order. For the
    // one-byte file the total is 4116 + 21 = 4137.
    std::vector<std::size_t> lengths;
    std::uint64_t total = 0;
    crypto::Sha256 stored;
    for (const auto& b : fx.blocks(*env)) {
      lengths.push_back(b.size());
      total += b.size();
      stored.update(b);
    }
    EXPECT_EQ(lengths, c.block_lengths);
    EXPECT_EQ(env->total_size, total);
    EXPECT_EQ(env->file_hash, crypto::hex_lower(stored.finish()));
  }
}

// The exact bytes of a one-byte file's envelope from fixed randomness: any
// change to the layout, the labels, the key schedule or the member order of
// the metadata changes them.
TEST(MailboxEnvelope, OneByteFileMatchesItsGoldenBytes) {
  EnvelopeFixture fx;
  auto s = fx.source("Q", "q.txt");
  s.mime = "text/plain";
  s.from_device = std::string(64, 'd');
  // The seed must outlive the build, since the source holds just a pointer to it.
  const auto seed = fixed_secret(0x33);
  s.sender_seed = &seed;
  s.random = counting_fill(1);
  auto env = build_mailbox_envelope(s);
  ASSERT_TRUE(env) << env.error().text;
  const auto blocks = fx.blocks(*env);
  ASSERT_EQ(blocks.size(), 2u);
  // The sender lookup is left empty because this test needs the file key from the header, not a
  // checked sender.
  const auto opened = open_mailbox_header(blocks[0], std::span(&fx.recipient_secret, 1), {});
  ASSERT_TRUE(opened) << opened.error().text;

  // Member order as written, with the values the fixed draws give.
  const auto s_len = frame_length_at(std::span(env->header).subspan(80, 4));
  // The length at offset 80 counts the sealed metadata, which must fill the header to its end. The
  // later subspan with no length relies on this.
  EXPECT_EQ(env->header.size(), kMailboxHeaderFixed + s_len);
  const auto meta_key = mailbox_detail::mailbox_meta_key(opened->file_key);
  const auto meta = crypto::aead_open(meta_key.key(), {}, std::span(env->header).subspan(kMailboxHeaderFixed),
                                      crypto::as_bytes(crypto::labels::kMailboxMeta));
  ASSERT_TRUE(meta);
  std::ostringstream got;
  got << "meta " << std::string(meta->begin(), meta->end()) << "\n";
  got << "file_hash " << env->file_hash << "\n";
  // Takes the 4-byte length prefix and the header. The rest of block 0 is padding, checked
  // separately below, so the golden file stays short.
  got << "block0 " << crypto::hex_lower(std::span(blocks[0]).first(4 + env->header.size())) << "\n";
  got << "block1 " << crypto::hex_lower(blocks[1]) << "\n";
  // If the golden file can't be opened, the wanted text stays empty and the comparison fails
  // instead of passing unnoticed.
  std::ifstream golden(qv::testing::source_tree_path("core/transfer/mailbox/testdata/one_byte_envelope.golden"));
  std::stringstream want;
  want << golden.rdbuf();
  EXPECT_EQ(got.str(), want.str());
  // Block 0 is padded with zeros past its header.
  EXPECT_TRUE(std::all_of(blocks[0].begin() + 4 + static_cast<std::ptrdiff_t>(env->header.size()), blocks[0].end(),
                          [](std::uint8_t b) { return b == 0; }));
  // E is the public key of the fourth draw (after the file key, session and file id).
  auto draw = counting_fill(1);
  // The three earlier draws are skipped as one of 64 bytes, so this relies on counting_fill giving
  // the same stream however the draws are split. Changing the order or size of the builder's draws
  // breaks this check as well as the golden bytes.
  crypto::SecretBytes skip(32 + 16 + 16), ephemeral(32);
  draw(skip.mutable_view());
  draw(ephemeral.mutable_view());
  const auto e = crypto::x25519_public_key(ephemeral.key());
  EXPECT_TRUE(std::equal(e.begin(), e.end(), env->header.begin()));
}

TEST(MailboxEnvelope, MetaJsonMembersAreWrittenInTheirOrder) {
  MetaJson m;
  m.session_id = "s";
  m.file_id = "f";
  m.pb = 4096;
  m.file_size = 1;
  m.full_sha = "h";
  m.filename = "n";
  m.mime = "t";
  m.block_hashes = {"b"};
  m.from_device = "d";
  // The offset, the assembled hash and the sender are written even at their defaults, while the
  // group members and the signature are left out when empty.
  EXPECT_EQ(*encode_meta_json(m),
            R"({"v":1,"session_id":"s","file_id":"f","pb":4096,"file_size":1,"full_sha":"h","filename":"n",)"
            R"("mime":"t","block_hashes":["b"],"file_offset":0,"assembled_sha":"","from_device":"d"})");
  m.group_id = "g";
  m.group_name = "G";
  m.from_sig = "sig";
  const auto with_group = *encode_meta_json(m);
  EXPECT_NE(with_group.find(R"("from_device":"d","group_id":"g","group_name":"G","from_sig":"sig"})"),
            std::string::npos)
      << with_group;
  // Reading the text back must give an equal value, which ties the writer's member names to the
  // reader's.
  EXPECT_EQ(*parse_meta_json(with_group), m);
}

TEST(MailboxEnvelope, EveryDataBlockOpensAsTheFramesOfTheFile) {
  EnvelopeFixture fx;
  std::string bytes(600'000, '\0');
  // With i * 7 alone the bytes would repeat every 256, and blocks starting at multiples of 256
  // would look alike. The slow i / 300 term shifts the pattern, so swapped blocks show up in the
  // final comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 300);
  auto env = build_mailbox_envelope(fx.source(bytes));
  ASSERT_TRUE(env) << env.error().text;
  const auto blocks = fx.blocks(*env);
  auto opened = open_mailbox_header(blocks[0], std::span(&fx.recipient_secret, 1), {});
  ASSERT_TRUE(opened) << opened.error().text;
  // One hash per data block and none for block 0. The loop indexes this list by j - 1, so a
  // mismatch has to stop the test here.
  ASSERT_EQ(opened->block_hashes.size(), blocks.size() - 1);
  EXPECT_EQ(opened->full_sha, crypto::sha256_digest(crypto::as_bytes(bytes)));
  std::string joined;
  for (std::size_t j = 1; j < blocks.size(); ++j) {
    // Data blocks are numbered from zero in their frames, so stored block 1 is frame 0. The flag
    // is true for the last stored block alone, and the hash is the one the header lists for that
    // frame.
    const FrameExpectation expect{opened->file_key.key(), opened->session_id, opened->file_id, j - 1,
                                  j + 1 == blocks.size(), opened->block_hashes[j - 1]};
    auto plain = open_block_frame(expect, blocks[j]);
    ASSERT_TRUE(plain) << j << ": " << plain.error().text;
    joined.append(plain->begin(), plain->end());
  }
  EXPECT_EQ(joined, bytes);
}

// No random source is set, so the two builds draw their own values. The stored hashes must differ
// although the content is the same.
TEST(MailboxEnvelope, TwoBuildsOfOneFileShareNoKeyIdOrHash) {
  EnvelopeFixture fx;
  auto s = fx.source("same bytes");
  auto a = build_mailbox_envelope(s);
  auto b = build_mailbox_envelope(s);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->file_key, b->file_key);
  EXPECT_NE(a->session_id, b->session_id);
  EXPECT_NE(a->file_id, b->file_id);
  EXPECT_NE(a->file_hash, b->file_hash);
  // The first 32 header bytes are the ephemeral public key.
  EXPECT_NE(std::vector(a->header.begin(), a->header.begin() + 32), std::vector(b->header.begin(), b->header.begin() + 32));
}

TEST(MailboxEnvelope, BuildFailures) {
  EnvelopeFixture fx;
  {
    SCOPED_TRACE("the file grew after its length was taken");
    auto s = fx.source("123456");
    // The file holds six bytes but five are declared. The error gives the length read first and
    // the declared one second.
    s.size = 5;
    auto env = build_mailbox_envelope(s);
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error(), QvError(ErrorKind::Io, "source length changed during read (6 != 5)"));
  }
  {
    SCOPED_TRACE("nothing to carry");
    auto s = fx.source("x");
    // The file still has one byte: the refusal goes by the declared size.
    s.size = 0;
    EXPECT_EQ(build_mailbox_envelope(s).error(), QvError(ErrorKind::InvalidArgument, "empty source file"));
  }
  {
    SCOPED_TRACE("no source");
    auto s = fx.source("x");
    s.path = fx.dir / "missing";
    // Searching with rfind from position 0 tests for a prefix, as the rest of the message depends
    // on the system. The two builders fail at different steps: one when opening the file, the
    // other when asking for its status.
    EXPECT_EQ(build_mailbox_envelope(s).error().text.rfind("open source: ", 0), 0u);
    EXPECT_EQ(build_file_envelope(s).error().text.rfind("stat source: ", 0), 0u);
  }
  {
    SCOPED_TRACE("the file shrank before a block was produced");
    auto s = fx.source(std::string(5000, 'a'));
    auto env = build_mailbox_envelope(s);
    ASSERT_TRUE(env);
    // The envelope is already built, so the missing bytes are noticed when block 1 is read.
    write_file(s.path, "a");
    EXPECT_EQ(envelope_block(*env, 1).error().kind, ErrorKind::Io);
    // With two blocks the valid indexes are 0 and 1. An index past the end is an argument error
    // even though the file is damaged too.
    EXPECT_EQ(envelope_block(*env, 2).error(),
              QvError(ErrorKind::InvalidArgument, "block index 2 out of range (block_count 2)"));
  }
}

// A sender name with its proof and a name at the edge of the estimate are
// more than the estimate counts: the next block size holds them.
TEST(MailboxEnvelope, AHeaderPastTheEstimateMovesToTheNextBlockSize) {
  EnvelopeFixture fx;
  // By the sum in the long-name case above, this name counts 70 + 3700 + 24 + 264 = 4058, which
  // fits in 4116 with 58 to spare. The 64-byte sender id alone uses up more than that, so the
  // builder has to move on from 4096.
  auto s = fx.source("x", std::string(3700, 'n'));
  s.from_device = std::string(64, 'd');
  const auto seed = fixed_secret(0x33);
  s.sender_seed = &seed;
  auto env = build_mailbox_envelope(s);
  ASSERT_TRUE(env) << env.error().text;
  EXPECT_EQ(env->plain_block_size, 262'144u);
}

// A remainder starting at 4 describes bytes 4 to 9 as its own content: size 6, a hash of those six
// bytes, and the hash of the complete file beside it. Its type becomes the generic one, because a
// tail is not a text file in its own right. Offset 0 is an ordinary whole file with no assembled
// hash, and offset 10 leaves nothing to send.
TEST(MailboxEnvelope, RemainderEntries) {
  EnvelopeFixture fx;
  const std::string bytes = "0123456789";
  auto s = fx.source(bytes);
  s.mime = "text/plain";
  const auto complete = crypto::sha256_digest(crypto::as_bytes(bytes));
  const auto open = [&](const MailboxEnvelope& env) {
    auto b0 = envelope_block(env, 0);
    return open_mailbox_header(*b0, std::span(&fx.recipient_secret, 1), {});
  };

  auto tail = build_remainder_envelope(s, 4, complete);
  ASSERT_TRUE(tail) << tail.error().text;
  auto opened = open(*tail);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file_offset, 4u);
  EXPECT_EQ(opened->file_size, 6u);
  EXPECT_EQ(opened->mime, "application/octet-stream");
  EXPECT_EQ(opened->assembled_sha, complete);
  EXPECT_EQ(opened->full_sha, crypto::sha256_digest(crypto::as_bytes(std::string_view(bytes).substr(4))));

  auto whole = build_remainder_envelope(s, 0, complete);
  ASSERT_TRUE(whole);
  opened = open(*whole);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->file_offset, 0u);
  EXPECT_EQ(opened->file_size, 10u);
  EXPECT_FALSE(opened->assembled_sha);

  EXPECT_EQ(build_remainder_envelope(s, 10, complete).error(),
            QvError(ErrorKind::InvalidArgument, "remainder offset 10 at/past source EOF 10"));
}

// A tail names the live transfer whose prefix it completes, so the recipient
// can find what that transfer left; a whole file names nothing of it.
TEST(MailboxEnvelope, OnlyATailCarriesTheLiveTransfersIds) {
  EnvelopeFixture fx;
  const std::string bytes = "0123456789";
  auto s = fx.source(bytes);
  MailboxLiveIds live;
  live.session_id.fill(0x11);
  live.file_id.fill(0x22);
  s.live_ids = live;
  const auto complete = crypto::sha256_digest(crypto::as_bytes(bytes));
  struct Case {
    std::uint64_t offset;
    bool carries_live;
  };
  // Both cases set live ids on the source, so the offset alone decides whether they are used.
  for (const Case c : {Case{4, true}, Case{0, false}}) {
    auto env = build_remainder_envelope(s, c.offset, complete);
    ASSERT_TRUE(env) << env.error().text;
    auto b0 = envelope_block(*env, 0);
    ASSERT_TRUE(b0);
    auto opened = open_mailbox_header(*b0, std::span(&fx.recipient_secret, 1), {});
    ASSERT_TRUE(opened) << opened.error().text;
    // Compares two booleans: at offset 4 the ids must equal the live ones, and at offset 0 they
    // must differ.
    EXPECT_EQ(opened->session_id == live.session_id, c.carries_live) << c.offset;
    EXPECT_EQ(opened->file_id == live.file_id, c.carries_live) << c.offset;
    // The blocks are sealed under the ids the header names.
    auto b1 = envelope_block(*env, 1);
    ASSERT_TRUE(b1);
    // Six or ten bytes fit in one data block, so it is frame 0 and also the last one.
    const FrameExpectation expect{opened->file_key.key(), opened->session_id, opened->file_id, 0, true,
                                  opened->block_hashes[0]};
    EXPECT_TRUE(open_block_frame(expect, *b1)) << c.offset;
  }
}

}  // namespace
}  // namespace qv::transfer
