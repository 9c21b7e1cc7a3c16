// Uploading, fetching, resuming and declining mailbox items against the test
// account server: a's device sends to b's.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/services/mailbox/mailbox_send.h"
#include "core/services/mailbox/mailbox_upload.h"
#include "core/wires/server_api/server_api_net_fixture_internal.h"
#include "testing/temp_dir.h"

namespace qv::mailbox {
namespace {

// Sets up account a as the sender and account b as the receiver on the base fixture's test server.
// Uploads go out through server_of(a_) and fetches through server_of(b_), while b_key_ is the
// recipient pair: its public half seals each envelope in envelope_for_b, and its secret half is
// the one key that fetch offers.
class MailboxNet : public wires::testing::ServerApiNetFixture {
 protected:
  qv::testing::TempDir dir_;
  crypto::X25519KeyPair b_key_ = crypto::generate_x25519_keypair();
  // Filled by the pause hook of server_of in place of sleeping, so a test can count the waits
  // between tries and check their length without spending the time.
  std::vector<std::chrono::milliseconds> pauses_;

  // The returned server refers back to this fixture through its pause hook, so it must not outlive
  // the test. The seed is cloned, which leaves the account's own copy in place for later calls.
  MailboxServer server_of(const wires::testing::TestAccount& who) {
    MailboxServer s;
    s.api = api_;
    s.account_id = who.id;
    s.device_id = who.device.id;
    s.device_seed = who.device.key.seed.clone();
    s.now_secs = [] { return now(); };
    s.pause = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms); };
    return s;
  }

  // A file whose bytes all differ from their neighbours' and from other runs'.
  std::filesystem::path source_file(std::size_t size, std::string name = "source") {
    std::string bytes(size, '\0');
    // The state starts from the size, so equal sizes give equal bytes. It must not be zero,
    // because an xorshift step maps zero to zero and the file would be all zero bytes.
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(size);
    for (auto& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  Result<transfer::MailboxEnvelope> envelope_for_b(const std::filesystem::path& path) {
    transfer::MailboxSource s;
    s.path = path;
    s.recipient = b_key_.public_key;
    s.filename = path.filename().string();
    s.mime = "application/octet-stream";
    s.from_device = a_.device.id;
    s.sender_seed = &a_.device.key.seed;
    return transfer::build_file_envelope(std::move(s));
  }

  std::string upload(const transfer::MailboxEnvelope& env) {
    auto item = mailbox_upload(server_of(a_), b_.id, b_.device.id, env, 0, std::nullopt);
    EXPECT_TRUE(item) << (item ? "" : mailbox_error_text(item.error()));
    return item ? *item : "";
  }

  // The API requests logged since `from`, as "METHOD path" with the item id as {i}.
  std::vector<std::string> requests_since(std::size_t from, const std::string& item) {
    // The log also holds earlier requests, so callers take request_count() first and pass it as
    // `from` to leave out traffic such as a preceding upload.
    auto log = server_->get_json("/_test/requests");
    std::vector<std::string> out;
    if (!log) return out;
    for (std::size_t i = from; i < log->size(); ++i) {
      auto path = (*log)[i].value("path", "");
      if (!item.empty()) {
        if (auto at = path.find(item); at != std::string::npos) path.replace(at, item.size(), "{i}");
      }
      out.push_back((*log)[i].value("method", "") + " " + path);
    }
    return out;
  }
  std::size_t request_count() {
    auto log = server_->get_json("/_test/requests");
    return log ? log->size() : 0;
  }

  // Reads the item from the server's test dump, not through the listing, which would change its
  // receipt. An unknown id gives an empty object, so the default passed to value() decides; the
  // tests choose one that fails the check, such as true where completed must be false.
  nlohmann::json stored(const std::string& item) {
    auto dump = server_->get_json("/_test/mailbox");
    if (dump) {
      for (const auto& i : (*dump)["items"]) {
        if (i.value("item_id", "") == item) return i;
      }
    }
    return nlohmann::json::object();
  }

  // Goes through the real listing as b, which moves the receipt from pending to delivered, so a
  // pending state has to be read with stored() before this call.
  wires::MailboxItem listed(const std::string& item) {
    auto items = list_mailbox_items(server_of(b_));
    EXPECT_TRUE(items);
    for (const auto& i : items ? *items : std::vector<wires::MailboxItem>{}) {
      if (i.item_id == item) return i;
    }
    ADD_FAILURE() << "item " << item << " not listed";
    return {};
  }

  MailboxResult<FetchedMailboxItem> fetch(const wires::MailboxItem& item, const std::filesystem::path& partial) {
    std::vector<crypto::SecretBytes> keys;
    keys.push_back(b_key_.secret.clone());
    // Answers for a's device only; an item naming another sender device would get no key to verify
    // it with.
    const transfer::MailboxSenderKeys roster = [&](std::string_view id) -> std::optional<crypto::Ed25519PublicKey> {
      if (id == a_.device.id) return a_.device.key.public_key;
      return std::nullopt;
    };
    return fetch_and_open_mailbox_item(server_of(b_), item, keys, roster, partial);
  }

  void drop(const std::string& method, const std::string& path, int times) {
    ASSERT_TRUE(server_->post_json("/_test/inject", {{"method", method}, {"path", path}, {"drop", true}, {"times", times}}));
  }
};

TEST_F(MailboxNet, AOneBlockFileIsCreatedUploadedFinalizedThenFetchedAndCompleted) {
  const auto path = source_file(1);
  auto env = envelope_for_b(path);
  ASSERT_TRUE(env) << env.error().text;
  const auto before = request_count();
  const auto item = upload(*env);
  ASSERT_FALSE(item.empty());
  EXPECT_EQ(requests_since(before, item),
            (std::vector<std::string>{"POST /api/v1/mailbox", "POST /api/v1/mailbox/{i}/blocks/0",
                                      "POST /api/v1/mailbox/{i}/blocks/1", "POST /api/v1/mailbox/{i}/finalize"}));
  const auto at_server = stored(item);
  // Block 0 carries the header and block 1 the single byte of the file, so even this file takes
  // two blocks.
  EXPECT_EQ(at_server.value("block_count", 0), 2);
  EXPECT_EQ(at_server.value("size_bytes", 0), 4137);
  EXPECT_EQ(at_server.value("receipt", ""), "pending");

  const auto listing = listed(item);
  EXPECT_EQ(stored(item).value("receipt", ""), "delivered");
  auto fetched = fetch(listing, dir_ / "partial");
  ASSERT_TRUE(fetched) << mailbox_error_text(fetched.error());
  EXPECT_EQ(read(fetched->partial_path), read(path));
  EXPECT_EQ(fetched->filename, "source");
  EXPECT_EQ(fetched->from_device, a_.device.id);
  // Fetching does not consume the item: it waits until the file is placed.
  EXPECT_FALSE(stored(item).value("completed", true));
  ASSERT_TRUE(complete_mailbox_item(server_of(b_), item));
  EXPECT_EQ(stored(item).value("receipt", ""), "downloaded");
  auto after = list_mailbox_items(server_of(b_));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(MailboxNet, AnUploadResumesAfterTheAcknowledgedBlocksOnlyWhenNoAnswerCame) {
  // 9 data blocks of 256 KiB: block_count 10.
  const auto path = source_file(9 * 262'144 - 1000);
  auto env = envelope_for_b(path);
  ASSERT_TRUE(env);
  ASSERT_EQ(env->block_count, 10u);
  struct Case {
    const char* what;
    int drops;
    int status;  // 0: the connection is dropped
    bool uploads;
    // Waits between tries: three lost tries have two waits between them, and a refusal has none
    // because it is an answer.
    std::size_t pauses;
  };
  const Case cases[] = {
      {"one drop", 1, 0, true, 1},
      {"three drops", 3, 0, false, 2},
      {"a refusal", 1, 400, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pauses_.clear();
    const auto before = request_count();
    // The item id is known only after the create, so the rule is set just
    // before block 5 goes and matches the next POSTs to any item.
    // The HTTP client sends a request again, once and unseen, when a reused
    // connection closes without an answer: one drop more than the upload sees.
    nlohmann::json rule = {{"method", "POST"}, {"path", "/api/v1/mailbox/"}, {"prefix", true},
                           {"times", c.status == 0 ? c.drops + 1 : c.drops}};
    auto item = mailbox_upload(
        [&] {
          auto s = server_of(a_);
          auto inner = s.now_secs;
          int calls = 0;
          // `inner` and `calls` are captured by value because they are locals of the lambda that
          // builds the server and are gone once it returns. `rule` and `c` belong to the loop,
          // which outlives the upload, so references are enough for them. `mutable` lets the count
          // grow from call to call.
          s.now_secs = [&, inner, calls]() mutable {
            // The create signs once, then one signature per block: the seventh
            // is block 5's.
            if (++calls == 7) {
              auto r = rule;
              if (c.status == 0) {
                r["drop"] = true;
              } else {
                r["status"] = c.status;
                r["body"] = {{"error", {{"code", "bad_request"}, {"msg", "refused"}}}};
              }
              EXPECT_TRUE(server_->post_json("/_test/inject", r));
            }
            return inner();
          };
          return s;
        }(),
        b_.id, b_.device.id, *env, 0, std::nullopt);
    EXPECT_EQ(item.has_value(), c.uploads) << (item ? "" : mailbox_error_text(item.error()));
    EXPECT_EQ(pauses_.size(), c.pauses);
    for (auto p : pauses_) EXPECT_EQ(p, std::chrono::milliseconds(250));
    auto log = requests_since(before, "");
    std::vector<std::string> blocks;
    for (const auto& r : log) {
      if (auto at = r.find("/blocks/"); at != std::string::npos) blocks.push_back(r.substr(at + 8));
    }
    if (c.uploads) {
      // Block 5 is expected once although it was sent again after the drops: a dropped try leaves
      // no entry in this log, and blocks 0 to 4, already acknowledged, are not sent a second time.
      EXPECT_EQ(blocks, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
      EXPECT_EQ(log.back().substr(log.back().size() - 9), "/finalize");
    }
    if (!c.uploads) {
      ASSERT_FALSE(item);
      const auto* server = std::get_if<MailboxError::Server>(&item.error().v);
      ASSERT_NE(server, nullptr);
      EXPECT_EQ(server->error.kind,
                c.status == 0 ? wires::ServerApiErrorKind::Transport : wires::ServerApiErrorKind::BadRequest);
    }
  }
}

TEST_F(MailboxNet, AnInterruptedFetchRehashesWhatItHasAndDownloadsTheRest) {
  const auto path = source_file(9 * 262'144 - 1000);
  auto env = envelope_for_b(path);
  ASSERT_TRUE(env);
  const auto item = upload(*env);
  const auto listing = listed(item);
  const auto partial = dir_ / "partial";
  // One drop for the client's unseen second try on its reused connection.
  drop("GET", "/api/v1/mailbox/" + item + "/blocks/8", 2);
  auto cut = fetch(listing, partial);
  ASSERT_FALSE(cut);
  // Block 8 never arrived, so data blocks 1 to 7 are on disk: 7 * 262,144 = 1,835,008 bytes.
  EXPECT_EQ(std::filesystem::file_size(partial), 7u * 262'144);

  const auto before = request_count();
  auto fetched = fetch(listing, partial);
  ASSERT_TRUE(fetched) << mailbox_error_text(fetched.error());
  // The resume finds 1,835,008 bytes, which is seven whole blocks, and starts at data index 7.
  // That index is server block 8, so blocks 8 and 9 are downloaded. Block 0 is fetched again,
  // because the file key and the hashes come from it, but it is not counted.
  EXPECT_EQ(fetched->downloaded_blocks, 2u);
  EXPECT_EQ(requests_since(before, item),
            (std::vector<std::string>{"GET /api/v1/mailbox/{i}/blocks/0", "GET /api/v1/mailbox/{i}/blocks/8",
                                      "GET /api/v1/mailbox/{i}/blocks/9"}));
  EXPECT_EQ(read(partial), read(path));
}

TEST_F(MailboxNet, AnAlteredStoredBlockFailsWithTheEnginesError) {
  const auto path = source_file(300'000);
  auto env = envelope_for_b(path);
  ASSERT_TRUE(env);
  const auto item = upload(*env);
  // Changes one byte of the first data block after the upload and leaves block 0 intact, so the
  // header still opens and the failure comes from the block's own tag check.
  ASSERT_TRUE(server_->post_json("/_test/mailbox/" + item + "/blocks/1/flip", {{"byte", 100}}));
  auto fetched = fetch(listed(item), dir_ / "partial");
  ASSERT_FALSE(fetched);
  const auto* envelope = std::get_if<MailboxError::Envelope>(&fetched.error().v);
  ASSERT_NE(envelope, nullptr) << mailbox_error_text(fetched.error());
  EXPECT_EQ(envelope->error, QvError(ErrorKind::VerificationFailed, "AEAD tag verification failed"));
}

TEST_F(MailboxNet, DecliningStopsAtTheFirstFailure) {
  const auto path = source_file(10);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto env = envelope_for_b(path);
    ASSERT_TRUE(env);
    ids.push_back(upload(*env));
  }
  // The middle id belongs to no upload. The first item is completed, the middle one fails with
  // ItemNotFound, and the call returns before it reaches the last.
  const std::vector<std::string> declined = {ids[0], std::string(32, '0'), ids[1]};
  auto r = decline_mailbox_items(server_of(b_), declined);
  ASSERT_FALSE(r);
  const auto* server = std::get_if<MailboxError::Server>(&r.error().v);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->error.kind, wires::ServerApiErrorKind::ItemNotFound);
  EXPECT_TRUE(stored(ids[0]).value("completed", false));
  EXPECT_FALSE(stored(ids[1]).value("completed", true));
}

// a's device sends to itself, as to another device of its account: the key
// comes from its signed synced field, and a field the server swapped is
// refused before the file is read.
TEST_F(MailboxNet, AnOwnDeviceSendUsesOnlyTheDevicesSignedKey) {
  const auto own = crypto::generate_x25519_keypair();
  // Publishes a recipient key in the synced field of a's device, signed by whichever key pair the
  // test picks, so the same helper makes both a genuine field and a swapped one.
  const auto put_field = [&](const crypto::X25519PublicKey& key, const crypto::Ed25519KeyPair& signer, int revision) {
    const auto value = identity::encode_published_rotation_key(identity::sign_rotation_key(key, signer.seed.key()));
    ASSERT_TRUE(server_->put_json("/_test/accounts/" + a_.id + "/fields",
                                  {{"field", identity::rotation_key_field_name(a_.device.id)}, {"value", value},
                                   {"writer", a_.device.id}, {"revision", revision}}));
  };
  const std::map<std::string, crypto::Ed25519PublicKey> roster = {{a_.device.id, a_.device.key.public_key}};
  put_field(own.public_key, a_.device.key, 1);
  const auto path = source_file(70'000, "photo.jpg");
  auto item = mailbox_send_one(server_of(a_), roster, a_.device.id, path, "photo.jpg", "image/jpeg");
  ASSERT_TRUE(item) << item.error().text;

  auto items = list_mailbox_items(server_of(a_));
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 1u);
  std::vector<crypto::SecretBytes> keys;
  // Only the secret of the published key is offered, so a successful open shows that the item was
  // sealed to that key.
  keys.push_back(own.secret.clone());
  auto fetched = fetch_and_open_mailbox_item(server_of(a_), items->front(), keys, {}, dir_ / "partial");
  ASSERT_TRUE(fetched) << mailbox_error_text(fetched.error());
  EXPECT_EQ(read(fetched->partial_path), read(path));
  EXPECT_EQ(fetched->mime, "image/jpeg");

  const auto server_key = crypto::generate_x25519_keypair();
  // The field is now signed by a fresh key that the roster does not hold, as if the server had
  // replaced it.
  put_field(server_key.public_key, crypto::generate_ed25519_keypair(), 2);
  // The path names no file, so a read before the key check would end in a different error from the
  // one expected below.
  auto refused = mailbox_send_one(server_of(a_), roster, a_.device.id, dir_ / "never-read", "x", "y");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), QvError(ErrorKind::InvalidArgument, "no published recipient key for device " + a_.device.id));
}

}  // namespace
}  // namespace qv::mailbox
