/*
 * Exercises the rotation store against real files in a temporary folder. A fixture installs an
 * identity and lets a test plant raw bytes before loading, or read back what a save left behind.
 * The damaged, missing and alternative forms of the file are covered first, then trimming and the
 * queries, and last the failed and concurrent saves, where memory and disk are compared with each
 * other.
 */
#include "core/identity/rotation/rotation_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/identity/files/read_whole_file.h"
#include "core/identity/rotation/rotation_test_fixtures_internal.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using namespace qv::identity::testing;
using crypto::Bytes;
namespace fs = std::filesystem;

// The fixture installs this id, so it is also the writer of the epoch that an empty store reports.
const std::string kSelf = key_id_hex(numbered_keypair(500).public_key);
const RosterVersion kEmptyEpoch{0, 0, 0, kSelf};

// A record the store keeps as it is; the store never judges records.
AccountRotateWire record(std::uint64_t rev, std::string removed = removed_id(1)) {
  // The version follows from `rev`, so a higher one wins: record(2) has value 20, rev 2 and ts
  // 1002, and names the public key of pair 3 as the new account key.
  AccountRotateWire w;
  w.new_account_pub = crypto::hex_lower(numbered_keypair(static_cast<std::uint16_t>(rev + 1)).public_key);
  w.removed_device_id = std::move(removed);
  w.new_roster_version = {rev * 10, rev, 1000 + static_cast<std::int64_t>(rev), kSelf};
  w.rot_eph_pub = std::string(64, 'e');
  w.sealed = {{std::string(64, 'a'), "0011"}};
  w.sig = std::string(128, '5');
  return w;
}

crypto::Ed25519PublicKey key(std::uint16_t n) { return numbered_keypair(n).public_key; }

// A failed encoding is reported as a test failure, and the caller goes on with no bytes.
Bytes file_bytes(const RotationFile& f) {
  auto b = encode_rotation_file(f);
  EXPECT_TRUE(b.has_value());
  return b.value_or(Bytes{});
}

// Puts the six header bytes before `json` without checking it, so tests can build files that the
// encoder would not write.
Bytes with_header(std::string_view json, std::uint8_t version = 1) {
  Bytes out = {'Q', 'V', 'R', 'T', version, 0};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

struct Fixture {
  Fixture() {
    IdentityState s;
    s.device_id = *DeviceId::from_text(kSelf);
    slot.replace(std::move(s));
  }
  fs::path file() const { return dir / kRotationFileName; }
  // The stream is a temporary that closes at the end of the statement, so the bytes are in the
  // file before a test loads it.
  void put(const Bytes& bytes) const {
    std::ofstream(file(), std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // A path that cannot be read gives empty bytes, the same as an empty file.
  Bytes on_disk() const { return read_whole_file(file()).value_or(Bytes{}); }
  std::unique_ptr<RotationStore> load() const {
    auto s = load_rotation_store(slot, dir.path());
    EXPECT_TRUE(s.has_value()) << s.error().text;
    return s ? std::move(*s) : nullptr;
  }
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
  }

  qv::testing::TempDir dir;
  IdentitySlot slot;
};

TEST(RotationStoreLoad, DamagedFilesLoadEmptyWithOneWarningAndStayAsTheyAre) {
  const std::string warning = "rotation store unreadable, starting empty: internal error: rotation store: ";
  // A valid body with one wrong header letter, so only the magic can be the cause of the refusal.
  Bytes other_magic = with_header(R"({"epoch":[0,0,0,""],"records":[]})");
  other_magic[3] = 'S';
  const struct {
    const char* what;
    std::optional<Bytes> file;
    std::string why;  // empty: no warning
  } cases[] = {
      {"no file", std::nullopt, ""},
      {"shorter than the header", Bytes{'Q', 'V', 'R', 'T', 1}, "bad magic"},
      {"another magic", other_magic, "bad magic"},
      {"version 2", with_header(R"({"epoch":[0,0,0,""],"records":[]})", 2), "bad magic"},
      {"the header only", with_header(""), "unexpected end of input"},
      {"no records", with_header(R"({"epoch":[1,1,1,"w"],"retired":[]})"),
       R"(missing field "records" in RotationFile)"},
      {"no epoch", with_header(R"({"records":[]})"), R"(missing field "epoch" in RotationFile)"},
      {"epoch twice", with_header(R"({"epoch":[1,1,1,"w"],"epoch":[1,1,1,"w"],"records":[]})"), "duplicate key"},
      {"a broken record", with_header(R"({"epoch":[1,1,1,"w"],"records":[{"v":1}]})"),
       R"(missing field "newAccountPub" in AccountRotateWire)"},
      {"more than whitespace after the value", with_header(R"({"epoch":[1,1,1,"w"],"records":[]} x)"),
       "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    if (c.file) f.put(*c.file);
    qv::testing::LogCapture logs;
    auto store = f.load();
    ASSERT_TRUE(store);
    EXPECT_EQ(rotation_store_current(*store), kEmptyEpoch);
    EXPECT_TRUE(rotation_store_list(*store).empty());
    EXPECT_EQ(rotation_store_key_set(*store, key(1)), std::vector{key(1)});
    const auto events = logs.events();
    if (c.why.empty()) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].target, "qv::svc::account");
      EXPECT_TRUE(events[0].message.starts_with(warning)) << events[0].message;
      // The search starts after the fixed prefix, so the reason has to come from the decoder's own
      // text.
      EXPECT_NE(events[0].message.find(c.why, warning.size()), std::string::npos) << events[0].message;
    }
    // Loading must not repair or replace a file it could not use.
    if (c.file) {
      EXPECT_EQ(f.on_disk(), *c.file);
    }
  }
}

TEST(RotationStoreLoad, ReadsTheObjectOrArrayFormAndAMissingRetiredAsEmpty) {
  // The epoch equals the version of record(3), the newest one, as it would after a save.
  const RotationFile full{{30, 3, 1003, kSelf}, {record(2), record(3)}, {crypto::hex_lower(key(7))}};
  const std::string record_text = account_rotate_wire_json(record(2)).dump();
  // The hand-written cases embed this text. They show that the order of the object's fields is
  // free, that an unknown field such as "x" is ignored, and that the array form goes by position:
  // epoch, records, retired. The entry "ab" is kept although it is too short to be a key; only the
  // key set query filters such entries.
  const struct {
    const char* what;
    Bytes file;
    RotationFile want;
  } cases[] = {
      {"as written", file_bytes(full), full},
      {"no retired",
       with_header(R"({"records":[)" + record_text + R"(],"epoch":{"writer":"w","ts":-4,"rev":2,"value":20},"x":1})"),
       {{20, 2, -4, "w"}, {record(2)}, {}}},
      {"arrays",
       with_header(R"([[20,2,-4,"w"],[)" + record_text + R"(],["ab"]])"),
       {{20, 2, -4, "w"}, {record(2)}, {"ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = decode_rotation_file(c.file);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, c.want);
    Fixture f;
    f.put(c.file);
    auto store = f.load();
    EXPECT_EQ(rotation_store_current(*store), c.want.epoch);
  }
}

TEST(RotationStoreLoad, WithoutAnIdentityFailsBeforeReadingTheFile) {
  Fixture f;
  // This file would cause a warning if it were read, so the empty log below shows that loading
  // stopped at the missing identity.
  f.put(with_header("{", 2));
  f.slot.clear();
  qv::testing::LogCapture logs;
  auto store = load_rotation_store(f.slot, f.dir.path());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, ErrorKind::NoAccount);
  EXPECT_TRUE(logs.events().empty());
}

TEST(RotationStoreSave, KeepsTheNewest16RecordsAnd16RetiredKeys) {
  Fixture f;
  auto store = f.load();
  // One save more than the limit of 16: the last one pushes out record(1) and key(1), so index i
  // holds number i + 2 afterwards.
  for (std::uint64_t rev = 1; rev <= 17; ++rev) {
    ASSERT_TRUE(save_rotation_store(*store, record(rev), key(static_cast<std::uint16_t>(rev))).has_value());
    EXPECT_EQ(rotation_store_current(*store), record(rev).new_roster_version);
  }
  const Bytes disk = f.on_disk();
  ASSERT_GE(disk.size(), 6u);
  // The JSON starts after these six bytes, which is why the text below is cut from offset 6.
  EXPECT_EQ(Bytes(disk.begin(), disk.begin() + 6), (Bytes{'Q', 'V', 'R', 'T', 0x01, 0x00}));
  const std::string json(disk.begin() + 6, disk.end());
  EXPECT_TRUE(
      json.starts_with(R"({"epoch":{"value":170,"rev":17,"ts":1017,"writer":")" + kSelf + R"("},"records":[{"v":1,)"))
      << json;

  auto decoded = decode_rotation_file(disk);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(decoded->epoch, record(17).new_roster_version);
  ASSERT_EQ(decoded->records.size(), 16u);
  ASSERT_EQ(decoded->retired.size(), 16u);
  for (std::uint64_t i = 0; i < 16; ++i) {
    EXPECT_EQ(decoded->records[i], record(i + 2));
    EXPECT_EQ(decoded->retired[i], crypto::hex_lower(key(static_cast<std::uint16_t>(i + 2))));
  }

  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(f.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.entries(), 1u);  // no temporary file left

  // A new copy reads back what the first one holds.
  auto again = f.load();
  // Each saved record has a rev of at least 1 and so wins over the empty epoch, which makes this
  // query return all of them.
  EXPECT_EQ(rotation_store_records(*again, kEmptyEpoch), rotation_store_records(*store, kEmptyEpoch));
}

TEST(RotationStoreSave, RetiredKeysNeverOutnumberRecords) {
  Fixture f;
  // A file whose retired list ran ahead of its records (written elsewhere).
  f.put(file_bytes({kEmptyEpoch, {record(1)}, {"k1", "k2", "k3"}}));
  auto store = f.load();
  // The save makes 2 records and 4 retired entries, so the two oldest, "k1" and "k2", go. The
  // entries are not checked as keys here, which lets short texts stand in for them.
  ASSERT_TRUE(save_rotation_store(*store, record(2), key(9)).has_value());
  auto decoded = decode_rotation_file(f.on_disk());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->retired, (std::vector<std::string>{"k3", crypto::hex_lower(key(9))}));
}

TEST(RotationStoreQueries, RecordsWinningOverAnEpoch) {
  Fixture f;
  f.put(file_bytes({record(3).new_roster_version, {record(1), record(2), record(3)}, {}}));
  auto store = f.load();
  const auto revs = [&](const RosterVersion& epoch) {
    std::vector<std::uint64_t> out;
    for (const auto& r : rotation_store_records(*store, epoch)) out.push_back(r.new_roster_version.rev);
    return out;
  };
  // The current epoch is the newest record's own version, and an equal version does not win, so a
  // device that is up to date gets nothing.
  EXPECT_EQ(revs(rotation_store_current(*store)), std::vector<std::uint64_t>{});
  EXPECT_EQ(revs(kEmptyEpoch), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(revs(record(1).new_roster_version), (std::vector<std::uint64_t>{2, 3}));
  // With ts raised from 1002 to 1003 this epoch beats record(2) at the same rev, while record(3)
  // still wins by rev whatever its ts.
  RosterVersion same_rev_later_ts = record(2).new_roster_version;
  same_rev_later_ts.ts += 1;
  EXPECT_EQ(revs(same_rev_later_ts), (std::vector<std::uint64_t>{3}));
}

TEST(RotationStoreQueries, ListGivesEachRemovedDeviceOnceInOrder) {
  Fixture f;
  f.put(file_bytes({kEmptyEpoch, {record(1, removed_id(9)), record(2, removed_id(3)), record(3, removed_id(9))}, {}}));
  auto store = f.load();
  EXPECT_EQ(rotation_store_list(*store), (std::set<std::string>{removed_id(3), removed_id(9)}));
}

TEST(RotationStoreQueries, KeySetListsTheGivenKeyThenRetiredKeysNewestFirstEachOnce) {
  Fixture f;
  const std::string k1 = crypto::hex_lower(key(1)), k2 = crypto::hex_lower(key(2)), k3 = crypto::hex_lower(key(3));
  // The same key as k3 in other letters: repeats are found by the decoded bytes, not by the text.
  std::string upper = k3;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Read from the back this gives k1, k2, k3 in upper case, then a 64-character text that is not
  // hex, k3 and k1 again, a text of 63 digits and k1. Asking with key(2) puts it first and skips
  // its later entry, which leaves 2, 1, 3. Eight entries beside no records also show that loading
  // does not trim; only a save does.
  f.put(file_bytes({kEmptyEpoch, {}, {k1, k2.substr(0, 63), k1, k3, "zz" + k2.substr(2), upper, k2, k1}}));
  auto store = f.load();
  EXPECT_EQ(rotation_store_key_set(*store, key(2)), (std::vector{key(2), key(1), key(3)}));
  EXPECT_EQ(rotation_store_key_set(*store, key(4)), (std::vector{key(4), key(1), key(2), key(3)}));
}

// Makes the process's writes fail beyond `limit` bytes per file while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error the store can report.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit l = saved_;
    // Only the soft limit is lowered, so the destructor can raise it again without privileges.
    l.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &l);
  }
  // The limit goes back before the handler: in the other order, a large write in between could end
  // the process.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(RotationStoreSave, AFailedSaveLeavesThePreviousFileAndKeepsTheChangeInMemory) {
  const struct {
    const char* what;
    std::function<AccountRotateWire(Fixture&)> arrange;  // gives the record to save
    std::function<void()> during;                        // runs around the save, if any
    ErrorKind kind;
    std::string text_start;
  } cases[] = {
      {"a text that is not UTF-8",
       [](Fixture&) {
         // The byte 0xff occurs nowhere in valid UTF-8, so the JSON encoding fails and no write is
         // attempted.
         AccountRotateWire r = record(2);
         r.removed_device_id = "\xff";
         return r;
       },
       nullptr, ErrorKind::Internal, "encode rotations: "},
      {"the disk refuses the bytes", [](Fixture&) { return record(2); }, [] {}, ErrorKind::Io,
       "write rotations: File too large"},
      {"the file is a folder now",
       [](Fixture& f) {
         fs::remove(f.file());
         // A plain file cannot be renamed over a folder, so this save gets past the writing and
         // fails at the last step.
         fs::create_directories(f.file() / "occupied");
         return record(2);
       },
       nullptr, ErrorKind::Io, "rename rotations: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    auto store = f.load();
    ASSERT_TRUE(save_rotation_store(*store, record(1), key(1)).has_value());
    const AccountRotateWire next = c.arrange(f);
    // Taken after `arrange`, so it shows the disk as the failing save finds it.
    const Bytes before = f.on_disk();
    Status saved;
    // Whether `during` is set selects the save under the size limit.
    if (c.during) {
      // The limit is the size of the file with one record. The new one holds two, so its write
      // must cross the limit. The block ends before the checks, which run with the old limit
      // restored.
      FileSizeLimit limit(before.size());
      saved = save_rotation_store(*store, next, key(2));
    } else {
      saved = save_rotation_store(*store, next, key(2));
    }
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind, c.kind);
    EXPECT_TRUE(saved.error().text.starts_with(c.text_start)) << saved.error().text;
    EXPECT_EQ(f.on_disk(), before);
    // One entry is the file itself, or the folder that took its place.
    EXPECT_EQ(f.entries(), 1u);  // no temporary file left
    EXPECT_EQ(rotation_store_current(*store), next.new_roster_version);
    // Both the first record and the one that failed to reach the disk are in memory.
    EXPECT_EQ(rotation_store_records(*store, kEmptyEpoch).size(), 2u);
  }
}

TEST(RotationStoreSave, ConcurrentSavesOfOneCopyLeaveItsWholeStateOnDisk) {
  Fixture f;
  auto store = f.load();
  std::vector<std::thread> threads;
  // Eight threads with two saves each use the revs 1 to 16 once. That is exactly the limit, so no
  // record is dropped and the count below shows that none was lost.
  for (std::uint64_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < 2; ++i)
        EXPECT_TRUE(save_rotation_store(*store, record(1 + t * 2 + i), key(static_cast<std::uint16_t>(t))).has_value());
    });
  }
  for (auto& th : threads) th.join();
  auto decoded = decode_rotation_file(f.on_disk());
  ASSERT_TRUE(decoded.has_value());
  // The threads decide the order of the records, so the file is compared with memory and not with
  // a fixed list. They agree only if the last rename carried the last change. The epoch is
  // likewise that of whichever save came last, not necessarily rev 16.
  EXPECT_EQ(decoded->records, rotation_store_records(*store, kEmptyEpoch));
  EXPECT_EQ(decoded->records.size(), 16u);
  EXPECT_EQ(decoded->epoch, rotation_store_current(*store));
}

}  // namespace
}  // namespace qv::identity
