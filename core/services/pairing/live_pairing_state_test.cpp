/*
 * Drives LivePairingState through its public calls, once against a real pairings.bin in a
 * temporary directory and once purely in memory. The PairingStore tests load a state first, since
 * a commit or downgrade reaches the disk only while the store is bound, then check the file itself
 * or read it back through a second state. The LivePairingState tests skip the load, so their
 * commits stay in memory. Helpers make random peers and write files a normal save would not
 * produce, such as oversized, damaged or foreign ones.
 */
#include "core/services/pairing/live_pairing_state.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"
#include "core/services/pairing/pairing_file.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/file_contents.h"

namespace qv::pairing {
namespace detail_live_pairing_state_test {

namespace fs = std::filesystem;

// Random keys make each call a different peer, because the device id is derived from
// peer_device_pub. A test that needs the same peer again must copy that key over.
VerifiedPairing sample_pairing(std::string name = "Peer") {
  return VerifiedPairing{std::move(name),           "phone",
                         crypto::random_array<16>(), crypto::random_array<32>(),
                         crypto::random_array<32>(), crypto::random_array<32>(),
                         crypto::random_array<32>(), crypto::random_array<32>(),
                         crypto::SecretBytes::copy_of(crypto::random_array<32>())};
}

// Shared by the tests so that a file sealed by one state, or by seal_pairing_file directly, opens
// in another.
const Key32 kSecret = [] {
  Key32 k{};
  k[0] = 1;
  return k;
}();

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// caller loads them. Binary mode keeps newline bytes as they are.
void write_file(const fs::path& p, const crypto::Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

crypto::Bytes read_file(const fs::path& p) {
  return qv::testing::file_bytes(p);
}

// A file sealed under the store key of `secret` holding `json` as it is.
crypto::Bytes sealed_json(const Key32& secret, std::string_view json) {
  // Builds the file by hand, because seal_pairing_file takes only structured contents and could
  // not carry malformed JSON. The header serves both as associated data and as the file's prefix,
  // followed by the nonce and the ciphertext; the seal opens only if the two header copies agree.
  auto key = pairing_store_key(secret);
  const auto nonce = crypto::random_array<12>();
  auto ct = crypto::aead_seal(key.key(), nonce, crypto::as_bytes(json), kPairingFileHeader);
  crypto::Bytes f(kPairingFileHeader.begin(), kPairingFileHeader.end());
  f.insert(f.end(), nonce.begin(), nonce.end());
  f.insert(f.end(), ct.begin(), ct.end());
  return f;
}

// Matches by prefix because the rest of the name is the time of the move.
bool has_corrupt_sibling(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("pairings.bin.corrupt-")) return true;
  }
  return false;
}

TEST(PairingStore, SavesAndLoadsRecordsAndTheGuard) {
  ::qv::testing::TempDir dir;
  LivePairingState a;
  a.load_pairing_records(dir.path(), kSecret);
  EXPECT_FALSE(fs::exists(dir.path() / "pairings.bin"));  // nothing to write yet
  auto v = sample_pairing();
  const auto peer = device_id_of(v.peer_device_pub);
  a.commit_pairing_record("pid", v);
  auto gone = sample_pairing("Gone");
  const auto gone_id = device_id_of(gone.peer_device_pub);
  a.commit_pairing_record("pid2", gone);
  // Passing the current epoch means no later commit stands in the way, so the record goes and the
  // peer enters the guard.
  EXPECT_EQ(a.downgrade_pairing(gone_id, a.record_epoch(gone_id)), DowngradeResult::Removed);

  // No explicit save came before this, so what the second state finds was written by the commits
  // and the downgrade themselves.
  LivePairingState b;
  b.load_pairing_records(dir.path(), kSecret);
  auto back = b.lookup_pairing_record(peer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pairing_key, v.pairing_key);
  EXPECT_EQ(back->transcript_hash, v.transcript_hash);
  EXPECT_EQ(back->peer_name, "Peer");
  EXPECT_FALSE(b.lookup_pairing_record(gone_id));
  EXPECT_TRUE(b.is_unpaired_peer(gone_id));
  // Two saves of the same state differ only by their nonce.
  const auto first = read_file(dir.path() / "pairings.bin");
  b.save_pairing_records();
  const auto second = read_file(dir.path() / "pairings.bin");
  EXPECT_EQ(first.size(), second.size());
  EXPECT_NE(first, second);
}

// The address a pairing reached its peer on is kept as the peer's LAN
// control address, unless it cannot carry a LAN send.
TEST(PairingStore, ACommittedPairingTellsWhereItsPeerAnswers) {
  struct Case {
    std::optional<std::string> reached;
    std::string kept;  // "" for none
  };
  const Case cases[] = {
      {"10.77.0.2:40123", "10.77.0.2:53318"},
      {"192.168.1.9", "192.168.1.9:53318"},
      {"[2001:db8::5]:1234", "[2001:db8::5]:53318"},
      {"169.254.3.4:53318", ""},
      {"[fe80::1]:53318", ""},
      {"[fd77::2]:53318", ""},
      {"100.64.0.9:53318", ""},
      {"not an address", ""},
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reached.value_or("(none)"));
    LivePairingState s;
    std::vector<std::pair<std::string, std::string>> told;
    // Set before the commit, and checked right after it, so the hook has to run before
    // commit_pairing_record returns.
    s.set_peer_address_hook([&](const std::string& id, const boost::asio::ip::tcp::endpoint& at) {
      std::ostringstream text;
      text << at;
      told.emplace_back(id, text.str());
    });
    auto v = sample_pairing();
    s.commit_pairing_record("pid", v, c.reached);
    // An empty `kept` demands that the hook is not called at all, not that it is called with an
    // empty address.
    if (c.kept.empty()) {
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, device_id_of(v.peer_device_pub));
    EXPECT_EQ(told[0].second, c.kept);
  }
}

TEST(PairingStore, LoadSkipsRecordsTheFileListsAsUnpaired) {
  ::qv::testing::TempDir dir;
  PairingFileContents c;
  auto kept = sample_pairing("Kept");
  auto dropped = sample_pairing("Dropped");
  const auto dropped_id = device_id_of(dropped.peer_device_pub);
  c.records.push_back({device_id_of(kept.peer_device_pub), kept.clone()});
  c.records.push_back({dropped_id, dropped.clone()});
  // The same id stands in both lists, which a downgrade would not leave behind, so the contents
  // are assembled here. The unpaired list must win.
  c.unpaired.push_back(dropped_id);
  write_file(dir.path() / "pairings.bin", seal_pairing_file(pairing_store_key(kSecret).key(), c));
  LivePairingState s;
  s.load_pairing_records(dir.path(), kSecret);
  EXPECT_TRUE(s.lookup_pairing_record(device_id_of(kept.peer_device_pub)));
  EXPECT_FALSE(s.lookup_pairing_record(dropped_id));
  EXPECT_TRUE(s.is_unpaired_peer(dropped_id));
}

TEST(PairingStore, UnusableFilesAreMovedAsideNeverOverwritten) {
  // Holds fifteen numbers for pairing_id. The case closes it with "}]}", giving well-formed JSON
  // under a valid seal, so the refusal comes from reading the record and not from decryption.
  const std::string good_record_head =
      R"({"records":[{"peer_id":"p","pairing_id":[)" + std::string("1,1,1,1,1,1,1,1,1,1,1,1,1,1,1") + "]";
  struct Case {
    const char* what;
    std::function<crypto::Bytes()> file;
    std::string warning;
  };
  const Key32 other = crypto::random_array<32>();
  // The first file is one byte past the cap, 1048576 + 1 = 1048577, and gets its own warning
  // naming the size. The others fit the cap but cannot be opened or read, and share one warning.
  const Case cases[] = {
      {"too large", [] { return crypto::Bytes(kPairingFileCap + 1, 0); },
       "pairing record store is 1048577 bytes, past the 1048576 cap — ignoring it"},
      {"version 2",
       [] {
         auto f = seal_pairing_file(pairing_store_key(kSecret).key(), {});
         f[4] = 2;
         return f;
       },
       "pairing record store unreadable, starting empty"},
      {"17 bytes",
       [] {
         auto f = seal_pairing_file(pairing_store_key(kSecret).key(), {});
         f.resize(17);
         return f;
       },
       "pairing record store unreadable, starting empty"},
      {"another device's seal", [&] { return seal_pairing_file(pairing_store_key(other).key(), {}); },
       "pairing record store unreadable, starting empty"},
      {"15-byte pairing_id", [&] { return sealed_json(kSecret, good_record_head + "}]}"); },
       "pairing record store unreadable, starting empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::qv::testing::TempDir dir;
    write_file(dir.path() / "pairings.bin", c.file());
    ::qv::testing::LogCapture logs;
    LivePairingState s;
    s.load_pairing_records(dir.path(), kSecret);
    EXPECT_EQ(logs.count(c.warning), 1u);
    EXPECT_TRUE(s.store_bound());
    EXPECT_TRUE(has_corrupt_sibling(dir.path()));
    // Checked before the commit below, which creates the file anew because the store stayed bound.
    EXPECT_FALSE(fs::exists(dir.path() / "pairings.bin"));
    s.commit_pairing_record("pid", sample_pairing());
    EXPECT_TRUE(fs::exists(dir.path() / "pairings.bin"));
  }
}

TEST(PairingStore, ExactCapIsReadAndMissingFileIsQuiet) {
  ::qv::testing::TempDir dir;
  PairingFileContents c;
  auto v = sample_pairing("");
  c.records.push_back({device_id_of(v.peer_device_pub), v.clone()});
  const auto base = encode_pairing_json(c).size();
  // Pads the name until the sealed file hits the cap exactly. `base` is the JSON size with an
  // empty name, each 'n' adds one byte without escaping, and the 16 is the seal's tag.
  c.records[0].pairing.peer_name = std::string(kPairingFileCap - kPairingFileMinSize - 16 - base, 'n');
  auto file = seal_pairing_file(pairing_store_key(kSecret).key(), c);
  ASSERT_EQ(file.size(), kPairingFileCap);
  write_file(dir.path() / "pairings.bin", file);
  ::qv::testing::LogCapture logs;
  LivePairingState s;
  s.load_pairing_records(dir.path(), kSecret);
  EXPECT_TRUE(s.lookup_pairing_record(device_id_of(v.peer_device_pub)));

  ::qv::testing::TempDir empty;
  LivePairingState t;
  t.load_pairing_records(empty.path(), kSecret);
  // One capture spans both loads, so neither the full-size file nor the missing one may log
  // anything.
  EXPECT_TRUE(logs.events().empty());
  EXPECT_TRUE(t.store_bound());
}

TEST(PairingStore, ForgetAllWritesNothingUntilTheNextLoad) {
  ::qv::testing::TempDir dir;
  LivePairingState s;
  s.load_pairing_records(dir.path(), kSecret);
  auto v = sample_pairing();
  s.commit_pairing_record("pid", v);
  const auto before = read_file(dir.path() / "pairings.bin");
  const auto ids = s.forget_all_pairings();
  EXPECT_EQ(ids, std::vector<std::string>{device_id_of(v.peer_device_pub)});
  s.clear_unpair_guard();
  s.commit_pairing_record("pid2", sample_pairing());
  // A save draws a new nonce, so equal bytes show that no write happened, not merely that the
  // contents match.
  EXPECT_EQ(read_file(dir.path() / "pairings.bin"), before);
  // The commit after the unbinding still landed in memory; the peer forgotten earlier is not
  // counted again.
  EXPECT_TRUE(s.forget_all_pairings().size() == 1);
}

TEST(LivePairingState, CommitsDowngradesAndEpochs) {
  LivePairingState s;
  auto v = sample_pairing();
  const auto peer = device_id_of(v.peer_device_pub);
  std::vector<std::string> hooked;
  s.set_unified_hook([&](const std::string& id) { hooked.push_back(id); });
  s.commit_pairing_record("a", v);
  const auto e1 = s.record_epoch(peer);
  s.commit_pairing_record("a", v);  // the same pairing: nothing changes
  EXPECT_EQ(s.record_epoch(peer), e1);
  auto renewed = sample_pairing();
  // Same peer, new pairing: this replaces the record and moves the epoch on, unlike the repeat
  // above.
  renewed.peer_device_pub = v.peer_device_pub;
  s.commit_pairing_record("b", renewed);
  EXPECT_GT(s.record_epoch(peer), e1);
  // One call for the first commit and one for the renewal; the repeated commit does not reach the
  // hook.
  EXPECT_EQ(hooked.size(), 2u);

  // e1 predates the renewal, so a late unpair aimed at the old pairing must not remove the new
  // one.
  EXPECT_EQ(s.downgrade_pairing(peer, e1), DowngradeResult::Superseded);
  EXPECT_TRUE(s.lookup_pairing_record(peer));
  EXPECT_EQ(s.downgrade_pairing(peer, s.record_epoch(peer)), DowngradeResult::Removed);
  EXPECT_TRUE(s.is_unpaired_peer(peer));
  s.commit_pairing_record("c", v);  // guarded: dropped
  EXPECT_FALSE(s.lookup_pairing_record(peer));
  // Setting the local id empties the unpair guard, which is why the commit just dropped now
  // succeeds.
  s.set_pairing_local_id(crypto::random_array<32>());  // a pairing flow starts
  s.commit_pairing_record("c", v);
  EXPECT_TRUE(s.lookup_pairing_record(peer));
}

// Asked for this device's own id, the state names no record: not the peer
// paired last, nor one held under that id.
TEST(LivePairingState, ALookupOfThisDevicesOwnIdFindsNoRecord) {
  LivePairingState s;
  const auto own_key = crypto::random_array<32>();
  const auto own = device_id_of(own_key);
  s.set_pairing_local_id(own_key);
  const auto peer = sample_pairing();
  s.commit_pairing_record("a", peer);
  ASSERT_TRUE(s.lookup_pairing_record(device_id_of(peer.peer_device_pub)));
  auto mirrored = sample_pairing();
  // Makes the record's device id equal to this device's own. The checks below hold whether such a
  // record is refused at commit or hidden at lookup.
  mirrored.peer_device_pub = own_key;
  s.commit_pairing_record("b", mirrored);
  EXPECT_FALSE(s.lookup_pairing_record(own));
  EXPECT_FALSE(s.has_pairing_record(own));
}

TEST(LivePairingState, BoundsRecordsAndRegistry) {
  LivePairingState s;
  auto first = sample_pairing();
  s.commit_pairing_record("0", first);
  // Adds 255 peers to the first, filling the 256 places exactly, so the first must still be there.
  // The next commit evicts the oldest.
  for (std::size_t i = 1; i < kMaxPairingRecords; ++i) s.commit_pairing_record(std::to_string(i), sample_pairing());
  EXPECT_TRUE(s.lookup_pairing_record(device_id_of(first.peer_device_pub)));
  s.commit_pairing_record("new", sample_pairing());
  EXPECT_FALSE(s.lookup_pairing_record(device_id_of(first.peer_device_pub)));
  EXPECT_EQ(s.paired_peer_ids().size(), kMaxPairingRecords);

  // Sixteen is the default max_inflight, so the registry is now full.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(s.pairing_inflight_insert(std::to_string(i), std::make_shared<InflightPairing>()));
  EXPECT_EQ(s.inflight_admission("x").error().text, "nearby pairing: too many concurrent pairings");
  // The registry is still full here, so a known id must be reported as a duplicate before the
  // count is considered.
  EXPECT_EQ(s.inflight_admission("3").error().text, "nearby pairing: duplicate pairingId");
  s.pairing_inflight_remove("3");
  EXPECT_TRUE(s.pairing_inflight_insert("x", std::make_shared<InflightPairing>()));
}

}  // namespace detail_live_pairing_state_test
}  // namespace qv::pairing
