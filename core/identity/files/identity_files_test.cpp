/*
 * Tests the two identity files together, through their writers and through load_self_cert, which
 * reads both. Files are either written by the real writers or put in place byte by byte with
 * chosen damage, then loaded against the keys of a test identity. The remaining tests look at the
 * disk itself: exact bytes, modes, leftover files and the state after a failed replacement.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>

#include "core/domain/crypto/hex.h"
#include "core/identity/files/account_id_file.h"
#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/load_self_cert.h"
#include "core/identity/files/self_cert_file.h"
#include "core/identity/test_identity_internal.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::identity::files {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using identity::testing::TestIdentity;

// The stream is a temporary, so it is flushed and closed when the statement ends, before a test
// reads the file. Empty bytes still create an empty file.
void put(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

Bytes slurp(const fs::path& p) {
  return qv::testing::file_bytes(p);
}

// Computes the length field from the body it is given, so a frame around a damaged body is itself
// well formed.
Bytes frame(const SignedCertBody& c) { return encode_self_cert_file(c).value(); }

// resize fills only the bytes it adds: 6 header bytes plus 32 of `fill` make the 38 of a valid
// file.
Bytes account_id_bytes(std::uint8_t fill, std::uint8_t version = 1) {
  Bytes b = {'Q', 'V', 'I', 'D', version, 0x00};
  b.resize(kAccountIdFileSize, fill);
  return b;
}

StoredIdentityKeys keys_of(const TestIdentity& id) { return {id.account.public_key, id.device.public_key}; }

TEST(SelfCertFile, FrameIsHeaderLengthBodySignature) {
  const TestIdentity id;
  const auto cert = id.cert();
  const Bytes file = frame(cert);
  // 74 is the 10 bytes before the body plus the 64 of the signature.
  ASSERT_EQ(file.size(), cert.body.size() + 74);
  // 51564943 is "QVIC" and 0100 the version; 0000 and the four digits after it are the big-endian
  // length. A body of 200 bytes would give 000000c8.
  EXPECT_EQ(crypto::hex_lower(crypto::ByteView(file).first(10)),
            fmt::format("5156494301000000{:04x}", cert.body.size()));
  EXPECT_TRUE(std::equal(cert.signature.begin(), cert.signature.end(), file.end() - 64));
  EXPECT_EQ(parse_self_cert_file(file), cert);
}

// Every way the two files can be damaged or swapped, each with the one error
// the open reports for it.
TEST(LoadSelfCert, RefusesTamperedFiles) {
  const TestIdentity id;
  // Each of these two replaces a single key pair and leaves the other at its default, so the
  // account and the device comparison are tested apart.
  const TestIdentity other_account{.account = identity::testing::fixed_keypair(0x33)};
  const TestIdentity other_device{.device = identity::testing::fixed_keypair(0x44)};
  const SignedCertBody cert = id.cert();
  const Bytes good = frame(cert);
  // Edits a copy, so every case starts from the same good file.
  auto edited = [&](const std::function<void(Bytes&)>& edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // frame() writes the shortened length for this body, so the file passes the length check and the
  // fault is left to the CBOR decoder.
  SignedCertBody cut_body = cert;
  cut_body.body.pop_back();
  SignedCertBody empty_body{.body = {}, .signature = cert.signature};
  SignedCertBody renamed = cert;  // the name "Desk" edited to "Dusk" after signing
  const std::string_view desk = "Desk";
  const auto at = std::ranges::search(renamed.body, desk).begin();
  // Guards the write below: if the name were not found, at[1] would lie past the end of the body.
  ASSERT_NE(at, renamed.body.end());
  // Same length, still valid CBOR and the same keys, so the signature is the one thing that can
  // give the edit away.
  at[1] = 'u';
  CertBody v2_body = id.body();
  v2_body.v = 2;

  const QvError header(ErrorKind::Internal, "self-cert file malformed (header)");
  const QvError length(ErrorKind::Internal, "self-cert file malformed (length)");
  const QvError mismatch(ErrorKind::Internal, "persisted self-cert does not match keystore material");
  const QvError bad_sig(ErrorKind::CertInvalid, "cert signature verification failed");
  const QvError bad_account_id(ErrorKind::Internal, "account id file malformed");
  // nullopt leaves the file out, while empty Bytes puts an empty file in place; the two lead to
  // different errors.
  struct Case {
    const char* name;
    std::optional<Bytes> self_cert;
    std::optional<Bytes> account_id;
    QvError want;
  };
  // 73 bytes is one less than the smallest possible file and counts as a header fault; cutting one
  // byte from the full file leaves enough for a header, so it is a length fault. b[9] is the
  // lowest byte of N, so raising it claims one body byte more than the file has. The account id
  // rows use the good certificate, which leaves the second file as the only possible fault.
  const Case cases[] = {
      {"no self_cert.bin", std::nullopt, std::nullopt, QvError(ErrorKind::NoAccount)},
      {"empty", Bytes{}, std::nullopt, header},
      {"73 bytes", Bytes(good.begin(), good.begin() + 73), std::nullopt, header},
      {"bad magic", edited([](Bytes& b) { b[3] = 'X'; }), std::nullopt, header},
      {"version 2", edited([](Bytes& b) { b[4] = 0x02; }), std::nullopt, header},
      {"version byte 5", edited([](Bytes& b) { b[5] = 0x01; }), std::nullopt, header},
      {"one byte too many", edited([](Bytes& b) { b.push_back(0); }), std::nullopt, length},
      {"one byte too few", edited([](Bytes& b) { b.pop_back(); }), std::nullopt, length},
      {"length field off by one", edited([](Bytes& b) { ++b[9]; }), std::nullopt, length},
      {"empty body", frame(empty_body), std::nullopt, QvError(ErrorKind::Protocol, "unexpected end of CBOR")},
      {"cut body", frame(cut_body), std::nullopt, QvError(ErrorKind::Protocol, "unexpected end of CBOR")},
      {"another account's certificate", frame(other_account.cert()), std::nullopt, mismatch},
      {"another device's certificate", frame(other_device.cert()), std::nullopt, mismatch},
      {"flipped signature byte", edited([](Bytes& b) { b.back() ^= 0x01; }), std::nullopt, bad_sig},
      {"body edited after signing", frame(renamed), std::nullopt, bad_sig},
      {"version 2 body", frame(sign_device_cert(v2_body, id.account.seed.key())), std::nullopt,
       QvError(ErrorKind::CertInvalid, "cert version must be 1, got 2")},
      {"account id 37 bytes", good, [] { auto b = account_id_bytes(0xab); b.pop_back(); return b; }(),
       bad_account_id},
      {"account id 39 bytes", good, [] { auto b = account_id_bytes(0xab); b.push_back(0xab); return b; }(),
       bad_account_id},
      {"account id version 2", good, account_id_bytes(0xab, 2), bad_account_id},
      {"account id bad magic", good, [] { auto b = account_id_bytes(0xab); b[0] = 'X'; return b; }(),
       bad_account_id},
      {"account id empty", good, Bytes{}, bad_account_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps a file of one case from being read in the next.
    qv::testing::TempDir dir;
    if (c.self_cert) put(dir / kSelfCertFile, *c.self_cert);
    if (c.account_id) put(dir / kAccountIdFile, *c.account_id);
    auto r = load_self_cert(dir.path(), keys_of(id));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
}

TEST(LoadSelfCert, ReportsUnreadableFiles) {
  const TestIdentity id;
  qv::testing::TempDir dir;
  // A folder can be opened for reading, but read on it fails with EISDIR, which gives a read error
  // that does not depend on permissions or on running as root.
  fs::create_directory(dir / kSelfCertFile);
  EXPECT_EQ(load_self_cert(dir.path(), keys_of(id)).error(),
            QvError(ErrorKind::Io, "read self-cert: Is a directory"));
  // The folder has to go first, as the writer cannot rename a file over it.
  fs::remove(dir / kSelfCertFile);
  ASSERT_TRUE(save_self_cert_file(dir.path(), id.cert()));
  fs::create_directory(dir / kAccountIdFile);
  EXPECT_EQ(load_self_cert(dir.path(), keys_of(id)).error(),
            QvError(ErrorKind::Io, "read account id: Is a directory"));
}

TEST(LoadSelfCert, RebuildsTheIdentityWrittenBefore) {
  const TestIdentity id;
  qv::testing::TempDir dir;
  ASSERT_TRUE(save_self_cert_file(dir.path(), id.cert()));

  auto loaded = load_self_cert(dir.path(), keys_of(id));
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text;
  // No account_id.bin has been written yet, so the id must come from the account key.
  EXPECT_EQ(loaded->account_id, AccountId::of_key(id.account.public_key));
  EXPECT_EQ(loaded->device_id, DeviceId::of_key(id.device.public_key));
  EXPECT_EQ(loaded->self_cert, id.cert());
  EXPECT_EQ(loaded->account_public, id.account.public_key);
  EXPECT_EQ(loaded->device_public, id.device.public_key);

  const std::string custom(64, 'c');
  // Once the file exists its id replaces the derived one, while the certificate stays as it was.
  ASSERT_TRUE(store_account_id(dir.path(), custom, id.account.public_key));
  EXPECT_EQ(load_self_cert(dir.path(), keys_of(id))->account_id.text(), custom);
}

TEST(StoreAccountId, WritesOnlyAnIdOtherThanTheKeysOwn) {
  const TestIdentity id;
  const std::string default_id = key_id_hex(id.account.public_key);
  std::string upper_default = default_id;
  std::ranges::transform(upper_default, upper_default.begin(), [](char c) { return char(std::toupper(c)); });
  // Six letters and 58 zeros make the 64 digits. Upper case on the way in lets the steps below
  // check the folding to lower case.
  const std::string other = "ABCDEF" + std::string(58, '0');

  qv::testing::TempDir dir;
  ASSERT_TRUE(save_self_cert_file(dir.path(), id.cert()));
  struct Step {
    std::string text;
    bool file_after;
    std::string loaded;
  };
  // The steps share one folder and their order matters: a removal needs the file that the step
  // before it wrote, and the upper-case default overwrites a file that is already there.
  const Step steps[] = {
      {other, true, "abcdef" + std::string(58, '0')},
      {default_id, false, default_id},
      {other, true, "abcdef" + std::string(58, '0')},
      // The default id in upper case differs byte for byte from the default
      // text, so it is written; it reads back as the default id.
      {upper_default, true, default_id},
      {default_id, false, default_id},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.text);
    ASSERT_TRUE(store_account_id(dir.path(), s.text, id.account.public_key));
    EXPECT_EQ(fs::exists(dir / kAccountIdFile), s.file_after);
    // Loads through the public path, so the id is checked as it would be after a restart.
    EXPECT_EQ(load_self_cert(dir.path(), keys_of(id))->account_id.text(), s.loaded);
  }
  ASSERT_TRUE(save_account_id_file(dir.path(), other));
  Bytes want = {'Q', 'V', 'I', 'D', 1, 0, 0xab, 0xcd, 0xef};
  // "ABCDEF" gives the three bytes ab cd ef and the 58 zeros give 29 zero bytes, which together
  // are the 32 bytes of the value.
  want.resize(kAccountIdFileSize, 0);
  EXPECT_EQ(slurp(dir / kAccountIdFile), want);

  // One digit short, one too many, and the right length with a character that is not hex.
  for (const std::string bad : {std::string(63, 'a'), std::string(65, 'a'), "g" + std::string(63, 'a')}) {
    EXPECT_EQ(store_account_id(dir.path(), bad, id.account.public_key).error(),
              QvError(ErrorKind::Internal, "account id is not 64 hex chars"));
    EXPECT_EQ(save_account_id_file(dir.path(), bad).error(),
              QvError(ErrorKind::Internal, "account id is not 64 hex chars"));
  }
}

TEST(IdentityFileWriters, ReplaceWholeThroughAPrivateTemporaryFile) {
  const TestIdentity id;
  qv::testing::TempDir dir;
  ASSERT_TRUE(save_self_cert_file(dir.path(), id.cert()));
  ASSERT_TRUE(save_account_id_file(dir.path(), std::string(64, 'a')));
  for (auto name : {kSelfCertFile, kAccountIdFile}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    // Owner-only access must hold for the final file, after the rename.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(slurp(dir / kSelfCertFile), frame(id.cert()));
  // Exactly two entries: directory_iterator also counts hidden names, so a temporary file left by
  // either writer would raise the number.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 2);
}

TEST(IdentityFileWriters, FailuresLeaveTheOldFileWhole) {
  const TestIdentity id;
  qv::testing::TempDir dir;
  // The temporary file is made in the target's own folder, so a missing folder already fails at
  // the create step.
  EXPECT_EQ(save_self_cert_file(dir / "missing", id.cert()).error(),
            QvError(ErrorKind::Io, "create self-cert tmp: No such file or directory"));
  EXPECT_EQ(save_account_id_file(dir / "missing", std::string(64, 'a')).error(),
            QvError(ErrorKind::Io, "create account id tmp: No such file or directory"));

  // A folder in the target's place cannot be renamed over.
  fs::create_directories(dir / kSelfCertFile / "x");
  fs::create_directories(dir / kAccountIdFile / "x");
  EXPECT_EQ(save_self_cert_file(dir.path(), id.cert()).error(),
            QvError(ErrorKind::Io, "rename self-cert: Is a directory"));
  EXPECT_EQ(save_account_id_file(dir.path(), std::string(64, 'a')).error(),
            QvError(ErrorKind::Io, "rename account id: Is a directory"));
  // The key's own id takes the removal branch, so this reaches unlink, not rename. Linux answers
  // EISDIR for a folder there; POSIX also allows EPERM.
  EXPECT_EQ(store_account_id(dir.path(), key_id_hex(id.account.public_key), id.account.public_key).error(),
            QvError(ErrorKind::Io, "remove account id: Is a directory"));
  // The inner folder is still there, so the failed rename did not clear the target's place.
  EXPECT_TRUE(fs::is_directory(dir / kSelfCertFile / "x"));
}

}  // namespace
}  // namespace qv::identity::files
