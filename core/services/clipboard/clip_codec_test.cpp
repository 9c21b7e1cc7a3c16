/*
 * Pins down the formats of the shared clipboard: length-prefixed padding, sealing bound to the
 * fields sent in the clear, the JSON bodies, the pull reply and the error texts. The data path
 * runs from a record to a JSON body, then padding, AEAD sealing and base64url, and opening
 * reverses it. Many tests go round that path and then alter one input to see which stage refuses
 * it, told apart by the start of the error detail. Two stored vectors check opening against text
 * this code did not seal, and a builder makes file clips of an exact encoded size for the limit
 * test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/labels.h"
#include "core/services/clipboard/clip_error.h"
#include "core/services/clipboard/clip_record.h"
#include "core/services/clipboard/clip_seal.h"
#include "core/services/clipboard/clipboard_timings.h"
#include "testing/file_contents.h"
#include "testing/source_tree.h"

namespace qv::clipboard {
namespace {

// A secret of one repeated byte; different fills stand for different connections.
crypto::ByteArray<32> kex_of(std::uint8_t fill) {
  crypto::ByteArray<32> k{};
  k.fill(fill);
  return k;
}

// Built with an explicit length because the bytes contain NULs, which would cut off a plain C
// string.
std::string text_of(crypto::ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The quotes and the line feed in the text need JSON escaping, so round trips with this record
// cover that as well.
ClipRecord text_record() {
  ClipRecord r;
  r.clip_id = "0123456789abcdef0123456789abcdef";
  r.origin_device = std::string(64, 'a');
  r.kind = ClipKind::Text;
  r.text = "hello \"clip\"\n";
  r.ts_ms = 1'700'000'000'123;
  return r;
}

// The stored "update_files.golden" vector is compared with sample_meta("a.txt", 3), so changing
// any fixed value here breaks that test.
transfer::FileMeta sample_meta(std::string name, std::uint64_t size) {
  transfer::FileMeta m;
  m.file_name = std::move(name);
  m.size = size;
  m.sha256.fill(0x11);
  m.block_hashes = {m.sha256};
  m.merkle_root.fill(0x22);
  m.block_size = 0;
  m.file_id.fill(0x33);
  return m;
}

TEST(ClipPadding, BodiesPadToTheirBuckets) {
  struct Case {
    std::size_t body;
    std::size_t padded;
  };
  // The prefix takes 4 bytes, so 252 is the largest body that fits in 256, and 253 + 4 = 257 moves
  // on to 512. Past 65,536 the step is no longer a doubling: 131,069 + 4 = 131,073 goes to
  // 196,608, three times 65,536.
  const Case cases[] = {{0, 256},          {252, 256},        {253, 512},          {1'020, 1'024},
                        {65'532, 65'536}, {65'533, 131'072}, {131'068, 131'072}, {131'069, 196'608}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const crypto::Bytes body(c.body, 0xAB);
    const auto padded = pad_clip_body(body);
    ASSERT_EQ(padded.size(), c.padded);
    // The length prefix is big-endian and counts the body alone, without itself or the padding.
    EXPECT_EQ(padded[0] << 24 | padded[1] << 16 | padded[2] << 8 | padded[3], static_cast<int>(c.body));
    EXPECT_TRUE(std::equal(body.begin(), body.end(), padded.begin() + 4));
    EXPECT_TRUE(std::all_of(padded.begin() + 4 + static_cast<std::ptrdiff_t>(c.body), padded.end(),
                            [](std::uint8_t b) { return b == 0; }));
    auto back = unpad_clip_body(padded);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::ranges::equal(*back, body));
  }
}

TEST(ClipPadding, UnpadRefusesShortAndOverrunningPrefixesAndIgnoresThePadding) {
  struct Case {
    crypto::Bytes padded;
    std::optional<std::string> error;  // the Seal text, or nothing when it opens
    std::size_t body = 0;
  };
  // Four zero bytes open as an empty body, so unpadding does not insist on a bucket size. The
  // prefix 5 has only 4 bytes after it. The all-0xFF prefix would wrap to 3 if 4 were added to it
  // in 32 bits, so the comparison has to hold for the largest value too.
  const Case cases[] = {
      {{}, "padded body shorter than its length prefix"},
      {{0, 0, 0}, "padded body shorter than its length prefix"},
      {{0, 0, 0, 0}, std::nullopt, 0},
      {{0, 0, 0, 5, 1, 2, 3, 4}, "padded body length prefix overruns the body"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 1}, "padded body length prefix overruns the body"},
      {{0, 0, 0, 2, 'h', 'i', 0xFF, 0x7F}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.padded.size());
    auto got = unpad_clip_body(c.padded);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), ClipError::seal(*c.error));
    } else {
      ASSERT_TRUE(got.has_value());
      // For the last row this is 2: the bytes 0xFF and 0x7F after "hi" are dropped without being
      // checked.
      EXPECT_EQ(got->size(), c.body);
    }
  }
}

TEST(ClipSeal, AnEmptyRequestSealsTo272BytesAndOpensOnlyForItsRequester) {
  const auto kex = kex_of(7);
  const auto aad = clip_fetch_aad("0123456789abcdef0123456789abcdef", "device-b");
  auto sealed = seal_clip_body(kex, {}, aad);
  ASSERT_TRUE(sealed.has_value());
  // A 12-byte nonce in base64url is exactly 16 characters, with no padding.
  EXPECT_EQ(sealed->nonce.size(), 16u);
  auto bytes = crypto::base64url_decode(sealed->sealed);
  ASSERT_TRUE(bytes.has_value());
  // An empty body pads to 256 bytes and the AEAD tag adds 16.
  EXPECT_EQ(bytes->size(), 272u);
  EXPECT_TRUE(open_empty_clip_request(kex, sealed->nonce, sealed->sealed, aad, "fetch").has_value());
  // Key, nonce and sealed text stay the same; only the device in the associated data differs, and
  // that alone must make authentication fail.
  const auto other = clip_fetch_aad("0123456789abcdef0123456789abcdef", "device-c");
  auto refused = open_empty_clip_request(kex, sealed->nonce, sealed->sealed, other, "fetch");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().detail.starts_with("aead open: ")) << refused.error().detail;
}

TEST(ClipSeal, ARequestWithABodyIsRefused) {
  const auto kex = kex_of(7);
  const auto aad = clip_device_aad(crypto::labels::kClipboardPull, "device-b");
  const std::string body = "x";
  // Sealing accepts the one-byte body. The refusal comes on opening, after decryption has
  // succeeded, and the last argument, "pull", names the request in the error.
  auto sealed = seal_clip_body(kex, crypto::as_bytes(body), aad);
  ASSERT_TRUE(sealed.has_value());
  auto got = open_empty_clip_request(kex, sealed->nonce, sealed->sealed, aad, "pull");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ClipError::seal("pull body must be empty"));
}

TEST(ClipSeal, AnUpdateOpensToItsRecordAndNothingAlteredInTheClearOpens) {
  const auto kex = kex_of(9);
  auto record = text_record();
  auto update = seal_clip_update(record, kex);
  ASSERT_TRUE(update.has_value());
  // These three fields travel unencrypted beside the sealed text and are also its associated data,
  // which is why altering one below prevents opening.
  EXPECT_EQ(update->clip_id, record.clip_id);
  EXPECT_EQ(update->origin_device, record.origin_device);
  EXPECT_EQ(update->ts_ms, record.ts_ms);
  auto opened = open_clip_update(*update, kex);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, record);

  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*alter)(wires::ClipboardUpdate&);
  };
  const Case cases[] = {
      {"ts_ms", [](wires::ClipboardUpdate& u) { u.ts_ms += 1; }},
      {"clip_id", [](wires::ClipboardUpdate& u) { u.clip_id[0] = '1'; }},
      {"origin_device", [](wires::ClipboardUpdate& u) { u.origin_device.back() = 'b'; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy per row, so exactly one field differs from the sealed update.
    auto altered = *update;
    c.alter(altered);
    auto got = open_clip_update(altered, kex);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().code, ClipErrorCode::Seal);
    EXPECT_TRUE(got.error().detail.starts_with("aead open: ")) << got.error().detail;
  }
  // A wrong key gives the same kind of error as altered data; the two cannot be told apart from
  // the detail.
  auto other_key = open_clip_update(*update, kex_of(10));
  ASSERT_FALSE(other_key.has_value());
  EXPECT_TRUE(other_key.error().detail.starts_with("aead open: "));
}

TEST(ClipSeal, BadNoncesAreRefusedBeforeDecryption) {
  const auto kex = kex_of(3);
  auto update = seal_clip_update(text_record(), kex);
  ASSERT_TRUE(update.has_value());
  // Twelve 0xFF bytes become sixteen "/" in the standard alphabet, a character base64url does not
  // have; a nonce of other bytes might encode the same way in both and prove nothing.
  const crypto::Bytes eleven(11, 1), thirteen(13, 1), twelve(12, 0xFF);
  struct Case {
    std::string nonce;
    std::string detail_head;
  };
  // Two stages refuse in turn. Text that is not unpadded base64url fails as "nonce b64", even
  // where the "=" would be correct padding, as for 11 bytes. Text that decodes is then held to 12
  // bytes, and the empty string fails there because it decodes to nothing.
  const Case cases[] = {
      {crypto::base64_encode(twelve), "nonce b64: "},  // the standard alphabet ("/")
      {crypto::base64url_encode(eleven) + "=", "nonce b64: "},
      {update->nonce + "=", "nonce b64: "},
      {crypto::base64url_encode(eleven), "nonce must be 12 bytes"},
      {crypto::base64url_encode(thirteen), "nonce must be 12 bytes"},
      {"", "nonce must be 12 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nonce);
    auto altered = *update;
    altered.nonce = c.nonce;
    auto got = open_clip_update(altered, kex);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().detail.starts_with(c.detail_head)) << got.error().detail;
  }
  // The nonce is valid here, so the sealed text's own decoding is what fails.
  auto altered = *update;
  altered.sealed += "=";
  auto got = open_clip_update(altered, kex);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().detail.starts_with("ciphertext b64: ")) << got.error().detail;
}

// Seals by hand, step by step, because the filler must be changed between padding and sealing: it
// is part of the authenticated plaintext and cannot be altered afterwards.
TEST(ClipSeal, NonZeroPaddingStillOpens) {
  const auto kex = kex_of(5);
  const auto record = text_record();
  std::string body;
  ASSERT_TRUE(encode_clip_body(clip_body_of(record), body).has_value());
  auto padded = pad_clip_body(crypto::as_bytes(body));
  // Skips the 4-byte prefix and the body, leaving only the filler to overwrite.
  std::fill(padded.begin() + 4 + static_cast<std::ptrdiff_t>(body.size()), padded.end(), 0xEE);
  crypto::AeadNonce nonce{};
  nonce.fill(4);
  const auto key = derive_clip_key(kex);
  // Must be built from the same id, origin and time that go into the update, since the opener
  // rebuilds it from those fields.
  const auto aad = clip_update_aad(record.clip_id, record.origin_device, record.ts_ms);
  const auto sealed = crypto::aead_seal(key.key(), nonce, padded, aad);
  const wires::ClipboardUpdate update{record.clip_id, record.origin_device, record.ts_ms,
                                      crypto::base64url_encode(nonce), crypto::base64url_encode(sealed)};
  auto opened = open_clip_update(update, kex);
  ASSERT_TRUE(opened.has_value()) << opened.error().message;
  EXPECT_EQ(*opened, record);
}

TEST(ClipSeal, TheUpdateAadBindsLabelIdOriginAndBigEndianTime) {
  // Each byte of the time is different, so a swapped byte order would show in the comparison.
  const auto aad = clip_update_aad("id", "dev", 0x0102030405060708);
  std::string want(crypto::labels::kClipboardSeal);
  // The explicit length keeps the NULs: 1 + 2 + 1 + 3 + 1 = 8. The last NUL separates the device
  // from the time.
  want += std::string("\0id\0dev\0", 8);
  want += std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
  EXPECT_EQ(text_of(aad), want);
  const auto fetch = clip_fetch_aad("id", "dev");
  // No NUL follows the device here because nothing comes after it, hence 7 bytes.
  EXPECT_EQ(text_of(fetch), std::string(crypto::labels::kClipboardFetch) + std::string("\0id\0dev", 7));
  const auto reply = clip_device_aad(crypto::labels::kClipboardPullReply, "dev");
  EXPECT_EQ(text_of(reply), std::string(crypto::labels::kClipboardPullReply) + std::string("\0dev", 4));
}

TEST(ClipBodyCodec, MembersComeInTheirFixedOrder) {
  struct Case {
    ClipBody body;
    std::string want;
  };
  const auto meta = sample_meta("a.txt", 3);
  // Absent members are written as null rather than left out, so all four names appear in both
  // texts.
  const Case cases[] = {
      {ClipBody{"text", "hi", std::nullopt, std::nullopt}, R"({"kind":"text","text":"hi","files":null,"rel_paths":null})"},
      {ClipBody{"files", std::nullopt, std::vector{meta}, std::vector<std::string>{"d/a.txt"}},
       R"({"kind":"files","text":null,"files":[)" + transfer::file_meta_to_json_text(meta) +
           R"(],"rel_paths":["d/a.txt"]})"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(encode_clip_body(c.body, out).has_value());
    // Compared as text, not as parsed JSON, since parsing would hide a changed member order.
    EXPECT_EQ(out, c.want);
    auto back = decode_clip_body(out);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, c.body);
  }
}

TEST(ClipBodyCodec, ReadsTheObjectAndArrayFormsAndRefusesWhatIsNotABody) {
  struct Case {
    std::string text;
    std::optional<ClipBody> want;  // nothing: refused as Seal "decode: …"
  };
  // In the object form, members may come in any order, may be missing apart from "kind", and
  // unknown ones are skipped, but a repeated name is refused. The array form goes by position, and
  // a fifth element is refused. "kind" is kept as plain text at this stage, so "other" decodes.
  const Case cases[] = {
      {R"({"kind":"text"})", ClipBody{"text", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"text":"x","kind":"text","extra":[1,2]})", ClipBody{"text", "x", std::nullopt, std::nullopt}},
      {R"(["text","x",null,null])", ClipBody{"text", "x", std::nullopt, std::nullopt}},
      {R"(["files",null,[],["a"]])", ClipBody{"files", std::nullopt, std::vector<transfer::FileMeta>{},
                                                std::vector<std::string>{"a"}}},
      {R"({"kind":"other"})", ClipBody{"other", std::nullopt, std::nullopt, std::nullopt}},
      {R"({"text":"x"})", std::nullopt},
      {R"({"kind":"text","kind":"files"})", std::nullopt},
      {R"({"kind":7})", std::nullopt},
      {R"({"kind":"text","rel_paths":[1]})", std::nullopt},
      {R"({"kind":"files","files":[{"file_name":"a"}]})", std::nullopt},
      {R"(["text","x",null,null,null])", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_clip_body(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().code, ClipErrorCode::Seal);
      EXPECT_TRUE(got.error().detail.starts_with("decode: ")) << got.error().detail;
    }
  }
}

TEST(ClipBodyCodec, AFileDigestOfTheWrongLengthIsRefused) {
  auto meta = transfer::file_meta_to_json(sample_meta("a", 1));
  // 31 entries, one short of the 32 bytes of a SHA-256 digest.
  meta["sha256"] = std::vector<int>(31, 1);
  // "rel_paths" is left out, which a body may do, so the digest remains the reason for the
  // refusal.
  const std::string text = R"({"kind":"files","files":[)" + meta.dump() + "]}";
  auto got = decode_clip_body(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().detail.starts_with("decode: ")) << got.error().detail;
}

TEST(ClipPullReplyCodec, NoClipIsThirteenBytesAndAClipRoundTrips) {
  std::string none;
  ASSERT_TRUE(encode_pull_reply(std::nullopt, none).has_value());
  EXPECT_EQ(none, R"({"clip":null})");
  // The length is 1 + 6 + 1 + 4 + 1: brace, quoted name, colon, null, brace.
  EXPECT_EQ(none.size(), 13u);
  auto back_none = decode_pull_reply(none);
  ASSERT_TRUE(back_none.has_value());
  // Two layers: the outer result says the reply decoded, the inner optional says it carries no
  // clip.
  EXPECT_FALSE(back_none->has_value());

  ClipRecord files;
  files.clip_id = "00112233445566778899aabbccddeeff";
  files.origin_device = "dev";
  files.kind = ClipKind::Files;
  files.files = std::vector{sample_meta("a.txt", 3)};
  files.rel_paths = std::vector<std::string>{"a.txt"};
  files.ts_ms = 42;
  // One clip of each kind, so both the text and the file members pass through the reply.
  for (const auto& clip : {text_record(), files}) {
    std::string out;
    ASSERT_TRUE(encode_pull_reply(clip, out).has_value());
    EXPECT_TRUE(out.starts_with(R"({"clip":{"clip_id":")" + clip.clip_id + R"(","origin_device":")")) << out;
    auto back = decode_pull_reply(out);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    ASSERT_TRUE(back->has_value());
    EXPECT_EQ(**back, clip);
  }
  // The reply is well-formed JSON with an unsupported kind, so it must give UnknownKind and not
  // the Seal code used for text that does not decode.
  auto unknown = decode_pull_reply(R"({"clip":{"clip_id":"a","origin_device":"b","ts_ms":1,"kind":"link"}})");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code, ClipErrorCode::UnknownKind);
}

TEST(ClipRecords, ANewTextClipHasAFreshFileSafeId) {
  auto a = new_text_clip("dev", "x", 5);
  // Same device, text and time as the first clip, so a different id can only come from something
  // other than the content.
  auto b = new_text_clip("dev", "x", 5);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_TRUE(is_file_clip_id(a->clip_id)) << a->clip_id;
  EXPECT_NE(a->clip_id, b->clip_id);
  EXPECT_EQ(a->kind, ClipKind::Text);
  EXPECT_FALSE(a->files.has_value());
  // Refused in turn for upper-case digits, for being half the length, for path characters, and for
  // a "g", which is no hex digit.
  for (const char* id : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef", "../../../../../../../../etc/pa",
                         "0123456789abcdef0123456789abcdeg"}) {
    EXPECT_FALSE(is_file_clip_id(id)) << id;
  }
}

// A file clip whose body is exactly `target` bytes: files of long names, then
// one whose name (two bytes a letter, in its name and its path) and size (a
// second digit) close the gap. Ids and digests stay fixed so the size does.
ClipRecord file_clip_of_body_size(std::size_t target) {
  // Adds numbered filler files until the remaining gap is small enough for one last file, then
  // fits that file's name and size to the byte. Sizes come from encoding the clip itself, so the
  // builder needs no knowledge of what JSON punctuation or a file entry costs.
  ClipRecord clip;
  clip.kind = ClipKind::Files;
  clip.files.emplace();
  clip.rel_paths.emplace();
  // The name goes into both lists, which is why one more letter costs two bytes. The lists must
  // also stay the same length.
  const auto add = [&](const std::string& name, std::uint64_t size) {
    transfer::FileMeta m;
    m.file_name = name;
    m.size = size;
    clip.files->push_back(std::move(m));
    clip.rel_paths->push_back("clip/" + name);
  };
  const auto size_now = [&] {
    std::string out;
    EXPECT_TRUE(encode_clip_body(clip_body_of(clip), out));
    return static_cast<std::int64_t>(out.size());
  };
  // What is left to fill once the last file, named "f" of one byte, is added.
  const auto gap = [&] {
    // The trial file is really added and encoded, so its commas and fixed members are counted,
    // then removed again to leave the clip unchanged.
    add("f", 1);
    const auto left = static_cast<std::int64_t>(target) - size_now();
    clip.files->pop_back();
    clip.rel_paths->pop_back();
    return left;
  };
  // The most the last file can absorb: 250 letters at two bytes each, plus one byte for the second
  // digit of its size, 501 in all.
  constexpr std::int64_t kFillerReach = 2 * 250 + 1;
  // Whole fillers have one shape (a three-digit stem, 200 letters), so each
  // adds the same bytes: the first is measured and all but the last few go in
  // unmeasured. Measured after each, the clip took time quadratic in its size
  // to build, minutes in the sanitizer tree.
  if (const std::int64_t before = gap(); before > 4 * kFillerReach) {
    const auto whole_filler = [&] { add(std::to_string(clip.files->size() + 100) + std::string(200, 'y'), 1); };
    whole_filler();
    // The cost of one filler is the amount by which the gap shrank, so this has to follow the
    // first whole_filler().
    const std::int64_t each = before - gap();
    // The -1 accounts for the filler already added. With a gap of 10,000 and 1,000 bytes a filler,
    // (10,000 - 2,004) / 1,000 - 1 is 6, so seven are in and 3,000 bytes remain for the measured
    // loop. A quotient of zero gives -1 and adds none.
    for (std::int64_t n = (before - 4 * kFillerReach) / each - 1; n > 0; --n) whole_filler();
  }
  while (gap() > kFillerReach) {
    const std::string stem = std::to_string(clip.files->size() + 100);
    // Added with a bare stem first, so that gap() already includes this entry's fixed cost before
    // its letters are chosen.
    add(stem, 1);
    const auto left = gap();
    if (left > kFillerReach) {
      // Aims to leave about 250 bytes for the last file, within its reach. With 600 left, (600 -
      // 250) / 2 is 175 letters, which take 350 and leave 250. A larger gap takes the full 200
      // letters and is measured again.
      const auto letters = static_cast<std::size_t>(std::min<std::int64_t>(200, (left - 250) / 2));
      clip.files->back().file_name = stem + std::string(letters, 'y');
      // The path has to follow the name, or the letters would cost one byte instead of the two
      // counted on above.
      clip.rel_paths->back() = "clip/" + clip.files->back().file_name;
    }
  }
  auto left = gap();
  EXPECT_GE(left, 0);
  std::uint64_t size = 1;
  // Letters only fill an even number of bytes, so an odd gap is made even by writing the size as
  // 10 instead of 1. A gap of 301 becomes that extra digit and 150 letters.
  if (left % 2 == 1) {
    size = 10;
    --left;
  }
  add("f" + std::string(static_cast<std::size_t>(left / 2), 'z'), size);
  // Measures the finished clip, so a slip in the arithmetic shows up here and not as a puzzling
  // result in the limit test.
  EXPECT_EQ(size_now(), static_cast<std::int64_t>(target));
  return clip;
}

TEST(ClipBodyLimit, ABodyOverThePullReplyLimitIsRefusedAsTooLarge) {
  struct Row {
    std::size_t body;
    bool refused;
  };
  // The limit itself is still allowed; the first refused body is one byte over. Neighbouring sizes
  // also take the builder through both odd and even gaps.
  const Row rows[] = {{kClipPullReplyMaxBytes - 1, false}, {kClipPullReplyMaxBytes, false},
                      {kClipPullReplyMaxBytes + 1, true}, {kClipPullReplyMaxBytes + 2, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto refusal = clip_body_over_pull_limit(file_clip_of_body_size(row.body));
    if (!row.refused) {
      EXPECT_FALSE(refusal) << refusal->message;
      continue;
    }
    ASSERT_TRUE(refusal);
    // The error must carry the measured body size, not just the fact that it is over.
    EXPECT_EQ(*refusal, ClipError::payload_too_large(row.body, kClipPullReplyMaxBytes));
    EXPECT_EQ(clip_error_to_qv(*refusal).kind, ErrorKind::InvalidArgument);
  }
}

TEST(ClipErrors, EachVariantBecomesItsKindWithItsMessage) {
  struct Case {
    ClipError e;
    ClipErrorCode code;
    QvError want;
  };
  // The rows stand in the numeric order of the error codes, which the loop below checks against
  // the index. A new code needs its row at the matching position.
  const Case cases[] = {
      {ClipError::disabled(), ClipErrorCode::Disabled,
       {ErrorKind::Protocol, "clipboard sharing is disabled on this device"}},
      {ClipError::payload_too_large(65'537, 65'536), ClipErrorCode::PayloadTooLarge,
       {ErrorKind::InvalidArgument, "clipboard payload is 65537 bytes, over the 65536-byte limit"}},
      {ClipError::too_many_files(257, 256), ClipErrorCode::TooManyFiles,
       {ErrorKind::InvalidArgument, "clipboard file clip holds 257 files, over the 256-file limit"}},
      {ClipError::stale(10, "aa", 12, "bb", 20, 10), ClipErrorCode::Stale,
       {ErrorKind::Protocol,
        "clip (10, aa) is older than the current clipboard contents (12, bb); receiver clock now=20 skew=10ms"}},
      {ClipError::future_ts(90, 20, 70), ClipErrorCode::FutureTs,
       {ErrorKind::InvalidArgument, "clip timestamp 90 is too far in the future (receiver clock now=20, skew=70ms)"}},
      {ClipError::no_lan_path(), ClipErrorCode::NoLanPath,
       {ErrorKind::Protocol, "peer has no LAN path; clipboard never transits the server"}},
      {ClipError::seal("x"), ClipErrorCode::Seal, {ErrorKind::VerificationFailed, "clipboard seal error: x"}},
      {ClipError::unknown_kind(), ClipErrorCode::UnknownKind, {ErrorKind::Protocol, "unknown clip kind"}},
      {ClipError::csprng("y"), ClipErrorCode::Csprng, {ErrorKind::Internal, "clipboard csprng failure: y"}},
      {ClipError::staging("z"), ClipErrorCode::Staging, {ErrorKind::Io, "clipboard staging error: z"}},
      {ClipError::no_stream("c1"), ClipErrorCode::NoStream,
       {ErrorKind::InvalidArgument, "no streamable clipboard clip c1"}},
      {ClipError::gone("clipboard-disabled"), ClipErrorCode::Gone,
       {ErrorKind::Io, "clipboard clip is gone: clipboard-disabled"}},
      {ClipError::stalled(), ClipErrorCode::Stalled,
       {ErrorKind::Io, "clipboard clip stalled: no bytes arrived in time"}},
  };
  // A code added without a row stops the build instead of going untested.
  static_assert(std::size(cases) == kClipErrorCodeCount);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.want.text);
    // Together with the count above, this shows that the codes run from 0 without gaps and that
    // none is listed twice.
    EXPECT_EQ(static_cast<std::size_t>(c.e.code), i);
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_EQ(clip_error_to_qv(c.e), c.want);
  }
}


// Updates sealed by a separate implementation of the same formats, for the
// connection secret of 32 bytes 0x42 and clip (00112233…eeff, 64 × "a",
// 1,700,000,000,000): the nonce line, then the sealed text.
TEST(ClipSealVectors, UpdatesSealedElsewhereOpenHere) {
  // Round trips cannot notice a format change made to sealing and opening alike; these stored
  // texts can. They bind the key derivation, associated data, padding and JSON body all at once.
  struct Case {
    const char* file;
    ClipKind kind;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> rel_paths;
  };
  const Case cases[] = {
      {"update_text.golden", ClipKind::Text, "hello", std::nullopt},
      {"update_files.golden", ClipKind::Files, std::nullopt, std::vector<std::string>{"dir/a.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto golden =
        testing::file_text(testing::source_tree_path(std::string("core/services/clipboard/testdata/") + c.file));
    // Splits at the first line feed only. Whatever follows it, including a line feed at the end of
    // the file, is passed on as sealed text.
    const auto newline = golden.find('\n');
    ASSERT_NE(newline, std::string::npos);
    // Id, origin and time are not in the file, yet they are part of the associated data, so they
    // must be exactly the values the vectors were sealed with.
    const wires::ClipboardUpdate update{"00112233445566778899aabbccddeeff", std::string(64, 'a'), 1'700'000'000'000,
                                        golden.substr(0, newline), golden.substr(newline + 1)};
    auto opened = open_clip_update(update, kex_of(0x42));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->kind, c.kind);
    EXPECT_EQ(opened->text, c.text);
    EXPECT_EQ(opened->rel_paths, c.rel_paths);
    if (c.kind == ClipKind::Files) {
      // A fatal check, because front() on an empty list would be undefined behaviour.
      ASSERT_TRUE(opened->files && opened->files->size() == 1);
      EXPECT_EQ(opened->files->front(), sample_meta("a.txt", 3));
    }
  }
}

}  // namespace
}  // namespace qv::clipboard
