/*
 * Seals hand-written metadata into block 0 and checks what opening it keeps, drops or refuses. The
 * keys are fixed and match, so a failure comes from the metadata text, the length fields or the
 * key list that the test changes. Tests start from one valid text and either append optional
 * members, replace a piece, or overwrite bytes of the sealed block. The sender test also depends
 * on the constant ids and hashes below, because its signatures cover the same values in binary
 * form.
 */
#include "core/transfer/mailbox/mailbox_header.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/transfer/mailbox/mailbox_meta.h"
#include "core/transfer/mailbox/mailbox_sender.h"
#include "core/transfer/mailbox/mailbox_test_support_internal.h"
#include "testing/temp_dir.h"

namespace qv::transfer {
namespace {

using mailbox_test::fixed_secret;
using mailbox_test::seal_block0;

// As bytes these are sixteen 0x11, sixteen 0x22 and thirty-two 0xaa. The sender test fills its
// binary ids with the same values, so they have to change together.
const std::string kSession(32, '1');
const std::string kFile(32, '2');
const std::string kHash(64, 'a');

// The nine required members, then `tail` (",\"k\":v" pieces).
std::string meta_text(const std::string& tail = "") {
  // block_hashes comes last so that a tail can follow it directly before the closing brace. A tail
  // must therefore begin with its own comma.
  return R"({"v":1,"session_id":")" + kSession + R"(","file_id":")" + kFile +
         R"(","pb":4096,"file_size":1,"full_sha":")" + kHash + R"(","filename":"f","mime":"m","block_hashes":[")" +
         kHash + "\"]" + tail + "}";
}

// Wraps one file key for one recipient from fixed secrets. The recipient key is derived from key,
// so key must stay declared before it.
struct HeaderFixture {
  crypto::SecretBytes key = fixed_secret(0x10);
  crypto::X25519PublicKey recipient = crypto::x25519_public_key(key.key());
  crypto::SecretBytes file_key = fixed_secret(0x20);
  crypto::SecretBytes ephemeral = fixed_secret(0x30);

  // Seals the text as it stands, valid or not, so that faulty metadata gets past the decryption
  // and reaches the parser.
  crypto::Bytes block0(const std::string& meta) { return seal_block0(meta, recipient, file_key, ephemeral); }
  Result<OpenedMailboxItem> open(const std::string& meta, const MailboxSenderKeys& senders = {}) {
    const auto b = block0(meta);
    return open_mailbox_header(b, std::span(&key, 1), senders);
  }
};

TEST(MailboxHeader, OptionalMembersDefaultAndBothFormsRead) {
  HeaderFixture fx;
  auto opened = fx.open(meta_text());
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->file_offset, 0u);
  EXPECT_FALSE(opened->assembled_sha);
  EXPECT_FALSE(opened->from_device);
  EXPECT_FALSE(opened->group);
  EXPECT_EQ(opened->file_key, fx.file_key);
  EXPECT_EQ(opened->filename, "f");

  // The array form gives values by position. These fourteen stop after the group name, so the
  // signature keeps its default, and the empty strings hold the places of the assembled hash and
  // the sender.
  const std::string array = R"([1,")" + kSession + R"(",")" + kFile + R"(",4096,1,")" + kHash + R"(","f","m",[")" +
                            kHash + R"("],7,"","","0123456789abcdef","team"])";
  opened = fx.open(array);
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(opened->file_offset, 7u);
  ASSERT_TRUE(opened->group);
  EXPECT_EQ(opened->group->name, "team");
}

TEST(MailboxHeader, MetaValuesAreCheckedOrDropped) {
  // A name of 300 bytes whose byte 256 is inside a two-byte character.
  std::string long_name = "x";
  while (long_name.size() < 300) long_name += "\xC3\xA9";
  struct Case {
    const char* what;
    std::string tail;
    // Empty when the item must open, even if the group was dropped on the way.
    std::optional<QvError> error;
    bool group_kept = false;
    std::size_t group_name_len = 0;
  };
  // The long name is one "x" followed by two-byte characters, so lead bytes have odd positions and
  // continuation bytes even ones. Byte 256 is a continuation byte, the cut moves back to 255, and
  // 255 bytes remain. A 20-digit group id is dropped without an error, while a bad assembled
  // digest fails the whole item.
  const Case cases[] = {
      {"a group id of 32 hex", R"(,"group_id":")" + std::string(32, 'c') + R"(","group_name":"g")", {}, true, 1},
      {"a group id of 20 hex", R"(,"group_id":")" + std::string(20, 'c') + R"(","group_name":"g")", {}},
      {"a long group name", R"(,"group_id":")" + std::string(16, 'c') + R"(","group_name":")" + long_name + "\"", {},
       true, 255},
      {"a repeated member", R"(,"pb":4096)", QvError(ErrorKind::Protocol, "meta: duplicate key pb")},
      {"a number too wide", R"(,"file_offset":-1)",
       QvError(ErrorKind::Protocol, "meta: member file_offset has the wrong type or range")},
      {"assembled digest not hex", R"(,"assembled_sha":"zz")", QvError(ErrorKind::Protocol, "bad hex hash")},
      {"assembled digest short", R"(,"assembled_sha":"abcd")", QvError(ErrorKind::Protocol, "hash wrong length")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderFixture fx;
    auto opened = fx.open(meta_text(c.tail));
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->group.has_value(), c.group_kept);
    if (opened->group) EXPECT_EQ(opened->group->name.size(), c.group_name_len);
  }
}

TEST(MailboxHeader, IdAndHashFaults) {
  struct Case {
    const char* what;
    std::string meta;
    QvError error;
  };
  // Changes the first match only. A pattern that is not in the text makes std::string::replace
  // throw, so a case can't silently test the unchanged metadata.
  const auto replace = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The hash text appears twice, first as full_sha, so the last case includes the opening bracket
  // and quote to reach the block hash. Its "ab" is valid hex for one byte and so fails on length,
  // as "2222" does for the file id.
  const Case cases[] = {
      {"missing pb", replace(meta_text(), R"("pb":4096,)", ""), QvError(ErrorKind::Protocol, "meta: missing member pb")},
      {"session id not hex", replace(meta_text(), kSession, std::string(32, 'z')),
       QvError(ErrorKind::Protocol, "bad hex id")},
      {"file id short", replace(meta_text(), kFile, "2222"), QvError(ErrorKind::Protocol, "id16 wrong length")},
      {"block hash short", replace(meta_text(), "[\"" + kHash, "[\"ab"), QvError(ErrorKind::Protocol, "hash wrong length")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderFixture fx;
    auto opened = fx.open(c.meta);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
}

TEST(MailboxHeader, KeysAreTriedInOrder) {
  HeaderFixture fx;
  const auto block = fx.block0(meta_text());
  // The first key is wrong and the second fits, so the opening has to carry on after a failure.
  // The clone leaves the fixture's own key in place.
  std::vector<crypto::SecretBytes> keys;
  keys.push_back(fixed_secret(0x77));
  keys.push_back(fx.key.clone());
  auto opened = open_mailbox_header(block, keys, {});
  ASSERT_TRUE(opened) << opened.error().text;

  // Now neither key fits, and the error is that of the last attempt.
  keys.pop_back();
  keys.push_back(fixed_secret(0x78));
  EXPECT_EQ(open_mailbox_header(block, keys, {}).error(), QvError(ErrorKind::VerificationFailed, "AEAD open failed"));
  // With an empty list no attempt is made, so this case has a message of its own.
  EXPECT_EQ(open_mailbox_header(block, {}, {}).error(),
            QvError(ErrorKind::VerificationFailed, "no mailbox unwrap key offered for the item header"));
}

TEST(MailboxHeader, Block0LengthFields) {
  HeaderFixture fx;
  const auto good = fx.block0(meta_text());
  struct Case {
    const char* what;
    crypto::Bytes block;
    std::string error;
  };
  // The length is big-endian in bytes 0 to 3, and this header is short enough for the two high
  // bytes to be zero already. Setting the low two gives 83, one less than the 84 bytes of fixed
  // fields.
  auto h83 = good;
  h83[3] = 83;
  h83[2] = 0;
  // 0x7f in the top byte makes the length more than two thousand million, far past the end of the
  // block.
  auto h_past = good;
  h_past[0] = 0x7f;
  auto s_past = good;
  // The sealed length sits at offset 80 of the header, which starts after the 4-byte prefix. The
  // wrapped key doesn't cover this field, so the unwrap still succeeds and the length check is
  // what fails.
  s_past[4 + 80] = 0x7f;
  const Case cases[] = {
      {"three bytes", crypto::Bytes{0, 0, 0}, "mailbox block 0 too short"},
      {"header length 83", h83, "mailbox header length out of range"},
      {"header past the block", h_past, "mailbox header length out of range"},
      {"sealed meta past the header", s_past, "mailbox sealed-meta length out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = open_mailbox_header(c.block, std::span(&fx.key, 1), {});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), QvError(ErrorKind::VerificationFailed, c.error));
  }
}

// Anyone who knows the recipient key can write from_device; only the named
// device's own signature makes the reader keep it.
TEST(MailboxHeader, SenderDeviceIsKeptOnlyWithItsProof) {
  const auto device = crypto::generate_ed25519_keypair();
  const auto stranger = crypto::generate_ed25519_keypair();
  const std::string device_id(64, 'e');
  HeaderFixture fx;
  // These values repeat the file id and hash of the sealed metadata. The signed message is rebuilt
  // from the header, so any difference would make even the good signature fail.
  FileId file_id{};
  file_id.fill(0x22);
  crypto::Sha256Digest full{};
  full.fill(0xaa);
  // Offset 0 and no assembled hash match metadata that leaves both members out.
  const auto message = mailbox_sender_message(fx.recipient, file_id, full, 0, std::nullopt);
  const auto good_sig = sign_mailbox_sender(device.seed.key(), message);
  const auto stranger_sig = sign_mailbox_sender(stranger.seed.key(), message);
  // A real signature by the right device, but for offset 5. The header says 0, so the rebuilt
  // message differs.
  const auto other_place = sign_mailbox_sender(device.seed.key(), mailbox_sender_message(fx.recipient, file_id, full, 5, std::nullopt));
  // The lookup also answers for the upper-case id, so that case can be refused only by the
  // lowercase check that runs before it.
  const MailboxSenderKeys roster = [&](std::string_view id) -> std::optional<crypto::Ed25519PublicKey> {
    if (id == device_id || id == std::string(64, 'E')) return device.public_key;
    return std::nullopt;
  };
  struct Case {
    const char* what;
    std::string from_device;
    std::string from_sig;
    bool kept;
  };
  const Case cases[] = {
      {"signed by the device", device_id, good_sig, true},
      {"no proof", device_id, "", false},
      {"signed by another key", device_id, stranger_sig, false},
      {"signed for another offset", device_id, other_place, false},
      {"not base64", device_id, "!!", false},
      {"upper-case id", std::string(64, 'E'), good_sig, false},
      {"not on the roster", std::string(64, 'f'), good_sig, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = fx.open(meta_text(R"(,"from_device":")" + c.from_device + R"(","from_sig":")" + c.from_sig + "\""),
                          roster);
    // Each case must open: a missing or wrong proof costs the sender's name, not the item.
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(opened->from_device.has_value(), c.kept);
  }
}

TEST(MailboxHeader, BlockCountCap) {
  // Tests both sides of the limit, which is itself allowed.
  EXPECT_TRUE(check_mailbox_block_count(524'288));
  EXPECT_EQ(check_mailbox_block_count(524'289).error(),
            QvError(ErrorKind::InvalidArgument, "mailbox item block_count 524289 exceeds client cap"));
}

}  // namespace
}  // namespace qv::transfer
