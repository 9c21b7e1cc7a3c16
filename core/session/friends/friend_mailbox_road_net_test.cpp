// The mailbox road between two core sessions of two befriended accounts on
// the test account server: A leaves files for B, B lists them as one batch,
// fetches each into its download folder and completes it once placed, and
// A's receipts follow; a send that fails part way leaves no receipt.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/services/offers/offer_book.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/account_link/account_link.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_requests.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/friends/mailbox_receipts.h"
#include "core/session/friends/recording_friend_listener_internal.h"
#include "core/session/mailbox/mailbox_batches.h"
#include "core/session/mailbox/mailbox_fetch.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/offers/offer_mailbox.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/offers/post_accept.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/presence/session_presence.h"
#include "core/session/transfer_history.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/null_receive_listener.h"
#include "testing/friend_send_fixture.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::friends {
namespace detail_mailbox_road_net_test {

// What a send told its listener, one line a call.
class RecordingSend final : public sessions::SendListener {
 public:
  // Calls other than completion and failure are dropped on purpose, so the tests can require an
  // exact number of lines.
  void on_progress(sessions::TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override {}
  void on_send_note(std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override {}
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  // "completed " is 10 characters long and the session id 32, so the tests cut the batch id out of
  // such a line with substr(10, 32). Changing this format breaks them.
  void on_file_completed(std::string session, std::string file) override { add("completed " + session + " " + file); }
  // "failed " has only 7 characters, so the same cut does not work on this line.
  void on_session_failed(std::string session, QvError error) override { add("failed " + session + " " + error.text); }
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_send_note_pair(std::string, std::string) override {}
  void on_transfer_cancelled(std::string, bool) override {}
  // Returns a copy made under the lock, so a caller can look through it while further calls are
  // being recorded.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Both outcomes are written through here, and the lock keeps the vector whole if the sender
  // reports from another thread.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Fixture of two befriended accounts, A as the sender and B as the recipient, on one test server
// and one shared clock. The tests read the server's own mailbox dump beside the results of the
// sessions, so they can tell what is stored from what each side believes.
class MailboxRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    const char* names[] = {"Anna", "Bert"};
    for (int i = 0; i < 2; ++i) {
      session::CoreSessionOptions o;
      // The session receives a plain pointer to the fixture's clock and does not own it, so the
      // clock has to outlive the cores.
      o.clock = &clock_;
      o.scratch_parent = dirs_.path() / "scratch";
      auto opened = session::open_core_session(dirs_.path() / names[i], o);
      ASSERT_TRUE(opened.has_value()) << opened.error().text;
      cores_[i] = std::move(*opened);
      ASSERT_TRUE(accounts::create_account(*cores_[i], names[i]).has_value());
      cores_[i]->signal_url_slot().with([&](std::optional<std::string>& u) { u = server_->signal_url(); });
      auto registered = accounts::register_device_on_server(*cores_[i]);
      ASSERT_TRUE(registered.has_value()) << registered.error().text;
    }
    // B asks, A accepts and B then refreshes. Each step builds on the one before, and the refresh
    // tells B that the friendship was accepted.
    ASSERT_TRUE(request_friendship(b(), account_of(a())).has_value());
    ASSERT_TRUE(answer_friend_request(a(), account_of(b()), true).has_value());
    ASSERT_TRUE(refresh_friends(b()).has_value());
    // The tests list this folder and place files in it themselves, so it has to exist before any
    // fetch.
    std::filesystem::create_directories(downloads());
  }
  // The sessions close here, while the server member is still alive.
  void TearDown() override {
    for (auto& c : cores_) c.reset();
  }
  session::CoreSession& a() { return *cores_[0]; }
  session::CoreSession& b() { return *cores_[1]; }
  static std::string account_of(session::CoreSession& core) { return core.identity().current_account_id()->text(); }
  std::filesystem::path downloads() { return dirs_.path() / "b-downloads"; }

  // The seed sets the content, and the files within one test use different seeds so that mixing
  // them up would show. The size must be above zero, or the check on the metadata fails.
  sessions::SendFile file(const std::string& name, std::size_t size, std::uint32_t seed) {
    auto f = qv::testing::noisy_send_file(dirs_.path(), name, size, seed);
    EXPECT_GT(f.meta.size, 0u);
    return f;
  }

  // Each stored item, its blocks by number only.
  nlohmann::json stored_items() {
    // The helper returns a value, so it cannot use ASSERT, which needs a void function. A failed
    // request is recorded by the EXPECT and yields an empty array.
    auto dump = server_->get_json("/_test/mailbox?blocks=count");
    EXPECT_TRUE(dump.has_value()) << dump.error().substr(0, 300);
    return dump ? (*dump)["items"] : nlohmann::json::array();
  }

  // Fetches block n of an item as the server stores it and decodes its base64 text. An empty
  // string stands for a failed request, so callers must check for it before searching the bytes.
  std::string stored_block(const std::string& item, int n) {
    auto dump = server_->get_json("/_test/mailbox/" + item + "/blocks/" + std::to_string(n));
    EXPECT_TRUE(dump.has_value());
    if (!dump) return "";
    const auto bytes = crypto::base64_decode((*dump)["data"].get<std::string>()).value();
    // Built from iterators, so zero bytes inside the block are kept and a later find covers the
    // full length.
    return std::string(bytes.begin(), bytes.end());
  }

  // Declared before cores_, and therefore destroyed after them, because their options point at it.
  qv::testing::SteppedClock clock_{1'000, system_clock().unix_ms()};
  // Must come before scoped_, which is initialised from it.
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> cores_[2];
};

// Follows one batch through its whole life: the send, the sealed storage, the listing at B, the
// fetches and the receipts back at A. The later checks depend on the state the earlier ones leave,
// so their order cannot be changed.
TEST_F(MailboxRoad, FilesLeftForAFriendArriveByteIdenticalAndAreConsumedOnlyOncePlaced) {
  // The two sizes are extremes: 10 MiB, and a single byte.
  const auto big = file("holiday-video.bin", 10 * 1024 * 1024, 1);
  const auto tiny = file("one-byte.txt", 1, 2);
  auto listener = std::make_shared<RecordingSend>();
  auto starts = std::make_shared<qv::testing::RecordingFriendSendStarts>();
  a().set_offer_listener(starts);
  auto sent = send_to_friend_via_mailbox_core(a(), account_of(b()), {big, tiny}, listener, {}, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;

  const auto lines = listener->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The sender chooses the batch id itself, so the test learns it from the first completion line:
  // 10 characters of "completed ", then 32 of id. The size check above makes the index valid.
  const std::string batch = lines[0].substr(10, 32);
  // A batch is announced once with its total, here 2 files and 10485760 + 1 = 10485761 bytes.
  EXPECT_EQ(starts->lines(),
            std::vector<std::string>{account_of(b()) + " " + batch + " mailbox 2 " + std::to_string(10 * 1024 * 1024 + 1)});
  EXPECT_EQ(lines[0], "completed " + batch + " " + crypto::hex_lower(big.meta.file_id));
  EXPECT_EQ(lines[1], "completed " + batch + " " + crypto::hex_lower(tiny.meta.file_id));
  // The sender keeps one history row for the whole batch, found by the batch id.
  auto sent_row = session::find_history_record(a(), batch);
  ASSERT_TRUE(sent_row);
  EXPECT_EQ(sent_row->path_class, "mailbox");
  EXPECT_EQ(sent_row->peer_account_id, account_of(b()));
  EXPECT_EQ(sent_row->status.kind, session::TransferStatus::Kind::Completed);

  // The server holds sealed blocks only: no name, no run of either file.
  const auto items = stored_items();
  ASSERT_EQ(items.size(), 2u);
  const std::string big_bytes = qv::testing::file_text(big.path), tiny_bytes = qv::testing::file_text(tiny.path);
  for (const auto& item : items) {
    EXPECT_EQ(item.dump().find("holiday-video"), std::string::npos);
    EXPECT_EQ(item.dump().find("one-byte"), std::string::npos);
    for (const auto& block : item["blocks"]) {
      const std::string stored = stored_block(item["item_id"], block["n"].get<int>());
      // A search in an empty string finds nothing, so without this check a failed download of the
      // block would look like proof of sealing.
      ASSERT_FALSE(stored.empty());
      // Takes a 64-byte sample every 16 KiB, which makes 640 samples for 10 MiB, and looks for
      // each in the stored block. The bound keeps every sample at full length. The one-byte file
      // is left out, since a single byte would turn up by chance.
      for (std::size_t at = 0; at + 64 <= big_bytes.size(); at += 16 * 1024) {
        ASSERT_EQ(stored.find(big_bytes.substr(at, 64)), std::string::npos) << "a run of the big file at " << at;
      }
    }
    // A keeps a link from each item id to its batch, because receipts concern items while the
    // sender is told about batches.
    EXPECT_EQ(friends::mailbox_receipt_batch_of(a(), item["item_id"].get<std::string>()), batch);
  }
  // Both files still await their receipts here; the end of the test expects this entry to be gone.
  EXPECT_EQ(mailbox_receipt_batch_files(a(), batch), 2u);

  auto batches = session::list_mailbox_batches(b());
  ASSERT_TRUE(batches.has_value()) << batches.error().text;
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].batch_ref, batch);
  EXPECT_EQ((*batches)[0].batch_total, 2);
  // Listing the batch does not accept it; it is still waiting for B's consent.
  EXPECT_TRUE((*batches)[0].pending_consent);
  EXPECT_EQ((*batches)[0].from_account, account_of(a()));
  ASSERT_EQ((*batches)[0].items.size(), 2u);

  // The items are expected in the order they were sent, so index i picks the matching name and
  // bytes.
  const std::string names[] = {"holiday-video.bin", "one-byte.txt"};
  const std::string* bytes[] = {&big_bytes, &tiny_bytes};
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& item = (*batches)[0].items[i];
    auto fetched = session::fetch_mailbox_item_core(b(), item.item_id, downloads());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
    EXPECT_EQ(fetched->filename, names[i]);
    EXPECT_EQ(fetched->saved_path, downloads() / names[i]);
    EXPECT_EQ(qv::testing::file_text(fetched->saved_path), *bytes[i]);
    // On the receiving side the row is found by the item id and holds one file, unlike the
    // sender's single row for the batch.
    auto row = session::find_history_record(b(), item.item_id);
    ASSERT_TRUE(row);
    ASSERT_EQ(row->files.size(), 1u);
    EXPECT_EQ(row->files[0].size, bytes[i]->size());
    EXPECT_EQ(row->files[0].saved_path, fetched->saved_path.string());
    // The row shows the friend's label where there is one and falls back to the account id.
    EXPECT_EQ(row->peer_display_name, friend_label_name(b(), account_of(a())).value_or(account_of(a())));
    EXPECT_EQ(row->path_class, "mailbox");
  }
  // Nothing of the working files stays behind.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(downloads())) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"holiday-video.bin", "one-byte.txt"}));
  // The server's dump still holds the items, now with a receipt, while B's own list below is
  // already empty. A test that wants to know whether an item was consumed has to read the receipt,
  // not count the dump.
  for (const auto& item : stored_items()) EXPECT_EQ(item["receipt"], "downloaded");
  auto listed = session::list_mailbox_items(b());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  // A's next presence beat hears both receipts of the batch.
  session::install_session_presence(a());
  ASSERT_TRUE(a().presence_port()->start_heartbeat().has_value());
  // Receipts come with the heartbeat and not with a call made here, so the test polls until both
  // are in.
  EXPECT_TRUE(qv::testing::eventually([&] { return starts->receipts().size() == 2; }));
  // Two files give one line for each stage and not for each file, and "delivered" comes before
  // "downloaded".
  EXPECT_EQ(starts->receipts(), (std::vector<std::string>{batch + " delivered", batch + " downloaded"}));
  // Once the batch has reached its last stage A forgets it, so the lookup gives nothing at all
  // rather than a count of 0.
  EXPECT_EQ(mailbox_receipt_batch_files(a(), batch), std::nullopt);
}

// The first file is uploaded in full before the second is refused, so this covers a batch that
// ends half stored. The sender must then report failure for the whole batch and expect no
// receipts.
TEST_F(MailboxRoad, ASendFailingAtItsSecondFileLeavesNoReceiptAndRecordsNothingDelivered) {
  const auto first = file("first.bin", 5000, 3);
  const auto second = file("second.bin", 100, 4);
  auto listener = std::make_shared<RecordingSend>();
  // The friend already holds all of the second file: its envelope is refused.
  MailboxStartOffsets offsets{{second.meta.file_id, second.meta.size}};
  auto sent = send_to_friend_via_mailbox_core(a(), account_of(b()), {first, second}, listener, offsets, std::nullopt);
  ASSERT_FALSE(sent.has_value());
  // An offset equal to the file size is already out of range: 100 of 100 bytes leaves no remainder
  // to send.
  EXPECT_EQ(sent.error().text, "remainder offset 100 at/past source EOF 100");

  const auto lines = listener->lines();
  ASSERT_EQ(lines.size(), 2u);
  // The cut works because the first line is a completion; the failure line below has a shorter
  // prefix.
  const std::string batch = lines[0].substr(10, 32);
  EXPECT_EQ(lines[0], "completed " + batch + " " + crypto::hex_lower(first.meta.file_id));
  EXPECT_EQ(lines[1], "failed " + batch + " remainder offset 100 at/past source EOF 100");
  const auto items = stored_items();
  ASSERT_EQ(items.size(), 1u);  // the first stays on the server until it expires
  // The item exists on the server, but A has no batch for it, so a later receipt for it cannot be
  // reported as a delivery.
  EXPECT_EQ(mailbox_receipt_batch_of(a(), items[0]["item_id"].get<std::string>()), std::nullopt);
  EXPECT_EQ(mailbox_receipt_batch_files(a(), batch), std::nullopt);
  auto row = session::find_history_record(a(), batch);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status.kind, session::TransferStatus::Kind::Failed);
  ASSERT_EQ(row->files.size(), 2u);
  // The first file did reach the server, yet the failed row counts no bytes for it.
  EXPECT_EQ(row->files[0].bytes_done, 0u);
  EXPECT_EQ(row->path_class, "mailbox");
}

TEST_F(MailboxRoad, ADeclinedBatchLeavesTheMailboxWithoutADownload) {
  auto sent = send_to_friend_via_mailbox_core(a(), account_of(b()), {file("a.txt", 10, 5), file("b.txt", 20, 6)},
                                              std::make_shared<RecordingSend>(), {}, std::nullopt);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;
  auto listed = session::list_mailbox_items(b());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  // The ids are copied because `listed` is assigned anew below, and the fetch at the end still
  // needs the first one.
  std::vector<std::string> ids{(*listed)[0].item_id, (*listed)[1].item_id};
  ASSERT_TRUE(session::decline_mailbox_items(b(), ids).has_value());
  listed = session::list_mailbox_items(b());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  // Declining takes the items out of the list without writing anything to the folder, not even a
  // working file.
  EXPECT_TRUE(std::filesystem::is_empty(downloads()));

  // A declined item is gone for B, so fetching it by its old id fails as not found.
  auto missing = session::fetch_mailbox_item_core(b(), ids[0], downloads());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text, "mailbox item not found: " + ids[0]);

  // A batch without files is refused with an error rather than reported as an empty success.
  auto none = send_to_friend_via_mailbox_core(a(), account_of(b()), {}, std::make_shared<RecordingSend>(), {}, std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text, "send_to_friend_via_mailbox: no files");
}

// Separates downloading from placing: the first fetch gets the data but cannot finish the file,
// and the second must finish it without downloading everything again. The receipt may change only
// when the file is in place.
TEST_F(MailboxRoad, AnItemWhoseFileCannotBePutInPlaceStaysInTheMailboxAndTheNextFetchResumes) {
  const auto notes = file("notes.bin", 300'000, 8);
  ASSERT_TRUE(send_to_friend_via_mailbox_core(a(), account_of(b()), {notes}, std::make_shared<RecordingSend>(), {},
                                              std::nullopt)
                  .has_value());
  auto listed = session::list_mailbox_items(b());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = (*listed)[0].item_id;

  // Something already holds the working file's name: the file cannot take it.
  const auto blocker = downloads() / (id + ".qvdownload");
  // The name is taken by a directory that has something in it, so a file cannot replace it and a
  // plain remove does not clear it.
  std::filesystem::create_directories(blocker / "inside");
  auto failed = session::fetch_mailbox_item_core(b(), id, downloads());
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, because the rest of the message comes from the failing step
  // itself.
  EXPECT_TRUE(failed.error().text.starts_with("finalize mailbox file: ")) << failed.error().text;
  // The receipt has not moved on to "downloaded", so the item can be fetched again.
  EXPECT_EQ(stored_items()[0]["receipt"], "delivered");
  // A fetch that fails leaves no history row at B.
  EXPECT_FALSE(session::find_history_record(b(), id));

  std::filesystem::remove_all(blocker);
  // Remembers how many requests the server had logged, so that the check below sees only those of
  // the second fetch.
  const auto before = server_->request_lines().size();
  auto fetched = session::fetch_mailbox_item_core(b(), id, downloads());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(qv::testing::file_text(fetched->saved_path), qv::testing::file_text(notes.path));
  // The part file was whole: only block 0 comes again.
  std::vector<std::string> blocks;
  const auto lines = server_->request_lines();
  for (std::size_t i = before; i < lines.size(); ++i) {
    // The part after the last slash is the block number, so a line ending in "/0" gives "0". The
    // slash at the end of the prefix leaves out requests for the mailbox as a whole.
    if (lines[i].starts_with("GET /api/v1/mailbox/")) blocks.push_back(lines[i].substr(lines[i].rfind('/') + 1));
  }
  EXPECT_EQ(blocks, std::vector<std::string>{"0"});
  EXPECT_EQ(stored_items()[0]["receipt"], "downloaded");
}

// Covers a remainder: the mailbox holds only bytes 1000 to 4999 of a 5000-byte file, and the fetch
// must find the first 1000 in the working file.
TEST_F(MailboxRoad, ATailJoinsTheLivePrefixAlreadyInItsWorkingFile) {
  const auto whole = file("movie.bin", 5000, 9);
  // The offset is the number of bytes the friend is taken to hold already, so the upload starts
  // there.
  MailboxStartOffsets offsets{{whole.meta.file_id, 1000}};
  ASSERT_TRUE(send_to_friend_via_mailbox_core(a(), account_of(b()), {whole}, std::make_shared<RecordingSend>(),
                                              offsets, std::nullopt)
                  .has_value());
  auto listed = session::list_mailbox_items(b());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = (*listed)[0].item_id;

  // Without a working file the found prefix is 0 bytes, and the fetch refuses rather than save a
  // file with its beginning missing.
  auto without = session::fetch_mailbox_item_core(b(), id, downloads());
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().text, "mailbox remainder needs a 1000-byte live prefix, found 0");
  EXPECT_EQ(stored_items()[0]["receipt"], "delivered");

  // The live transfer left its first 1000 bytes (and a little more) in place.
  const std::string bytes = qv::testing::file_text(whole.path);
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // fetch. Of the 1200 bytes the last 200 overlap the tail, and the result must still be 5000
  // bytes long, not 5200.
  std::ofstream(downloads() / (id + ".qvdownload"), std::ios::binary) << bytes.substr(0, 1200);
  auto fetched = session::fetch_mailbox_item_core(b(), id, downloads());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(fetched->saved_path, downloads() / "movie.bin");
  EXPECT_EQ(qv::testing::file_text(fetched->saved_path), bytes);
  auto row = session::find_history_record(b(), id);
  ASSERT_TRUE(row);
  // The row gives the size of the joined file, not the 4000 bytes that came through the mailbox.
  EXPECT_EQ(row->files[0].size, 5000u);
  EXPECT_EQ(stored_items()[0]["receipt"], "downloaded");
}

// A live receive cut off part way leaves its partial file in B's running
// receiver; the tail the sender then leaves names that session and file and
// is joined to it, while a prefix too short keeps the item for a retry.
TEST_F(MailboxRoad, ATailJoinsThePartialFileItsInterruptedLiveReceiveLeft) {
  // The receiver is started after the folder is set, so it runs with B's download folder already
  // in place.
  ASSERT_TRUE(session::session_set_download_dir(b(), downloads()));
  auto rx = sessions::start_receiver(b(), std::make_shared<qv::testing::NullReceiveListener>(),
                                     sessions::core_road_test::loopback_options());
  ASSERT_TRUE(rx.has_value()) << rx.error().text;
  auto receivers = sessions::snapshot_receivers(b());
  ASSERT_EQ(receivers.size(), 1u);
  // The data server is held weakly and the locked pointer is used at once, so the receiver must be
  // running when its scratch folder is asked for.
  const auto scratch = receivers[0]->data_server.lock()->scratch_dir();

  const auto whole = file("movie.bin", 5000, 11);
  transfer::SessionIdBytes live{};
  live.fill(0x3c);
  // The last argument ties the tail to the live session, and with the file id it lets B find the
  // partial file that session left.
  ASSERT_TRUE(send_to_friend_via_mailbox_core(a(), account_of(b()), {whole}, std::make_shared<RecordingSend>(),
                                              {{whole.meta.file_id, 1000}}, std::nullopt, live)
                  .has_value());
  auto listed = session::list_mailbox_items(b());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  const std::string id = (*listed)[0].item_id;

  const std::string bytes = qv::testing::file_text(whole.path);
  // The name is the session id in hex, the file id in hex and ".part". It has to match the
  // receiver's own naming exactly, or the fetch finds no prefix.
  const auto partial = scratch / fmt::format("{}.{}.part", crypto::hex_lower(live), crypto::hex_lower(whole.meta.file_id));
  // 700 bytes are 300 short of the offset, so joining would leave a gap from byte 700 to byte 999.
  std::ofstream(partial, std::ios::binary) << bytes.substr(0, 700);
  auto short_prefix = session::fetch_mailbox_item_core(b(), id, downloads());
  ASSERT_FALSE(short_prefix.has_value());
  EXPECT_EQ(short_prefix.error().text, "mailbox remainder needs a 1000-byte live prefix, found 700");
  EXPECT_EQ(stored_items()[0]["receipt"], "delivered");

  // The partial is written anew with 1300 bytes, which covers the offset and goes 300 bytes into
  // the tail.
  std::ofstream(partial, std::ios::binary | std::ios::trunc) << bytes.substr(0, 1300);
  auto fetched = session::fetch_mailbox_item_core(b(), id, downloads());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(fetched->saved_path, downloads() / "movie.bin");
  // Equality with the whole source shows that the overlapping 300 bytes were not written twice.
  EXPECT_EQ(qv::testing::file_text(fetched->saved_path), bytes);
  EXPECT_EQ(stored_items()[0]["receipt"], "downloaded");
  // The receiver's partial stays its own, to resume or expire.
  EXPECT_TRUE(std::filesystem::exists(partial));
  (*rx)->stop_and_release();
}

}  // namespace detail_mailbox_road_net_test
}  // namespace qv::friends

namespace qv::friends {
namespace detail_mailbox_road_net_test {

// An accepted offer to the friend that failed live goes as one mailbox batch
// of what the live run left undelivered; its failed row goes and the offer
// ends delivered.
TEST_F(MailboxRoad, AFailedOfferForAFriendGoesThroughTheMailboxWithoutWhatWasDelivered) {
  // Sets up by hand what a failed live run leaves behind: a pending send, progress for the first
  // file and a failed history row. The call under test gets only the offer id and has to work out
  // the rest from these.
  const auto first = file("first.bin", 3000, 3);
  const auto second = file("second.bin", 5000, 4);
  const std::string offer_id(32, 'f');
  const offers::PendingSend pending{account_of(b()), "hint", {first, second}, std::nullopt, 1};
  // The pending entry keeps the account and the files under the offer id, which is where the
  // mailbox send learns whom to send to and what.
  a().offers().pending.with([&](offers::PendingSends& p) { offers::insert_pending_send(p, offer_id, pending); });
  // Progress equal to the full 3000 bytes marks the first file as delivered. It has to be left out
  // of the batch, since a start offset at the end of a file is refused as an error.
  a().offers().book->frontier.with([&](offers::OfferFrontier& frontier) {
    offers::note_offer_progress(frontier, offer_id, crypto::hex_lower(first.meta.file_id), first.meta.size);
  });
  // Without this row the check at the end that it is gone would pass for no reason.
  session::record_offer_history(a(), offer_id, pending, std::nullopt, QvError{ErrorKind::Transport, "lane lost"});

  auto sent = session::send_offer_files_via_mailbox_core(a(), offer_id);
  ASSERT_TRUE(sent.has_value()) << sent.error().text;

  auto batches = session::list_mailbox_batches(b());
  ASSERT_TRUE(batches.has_value()) << batches.error().text;
  ASSERT_EQ(batches->size(), 1u);
  // Two files were offered and one was already delivered, so exactly one item may arrive.
  ASSERT_EQ((*batches)[0].items.size(), 1u) << "the delivered file went again";
  auto fetched = session::fetch_mailbox_item_core(b(), (*batches)[0].items[0].item_id, downloads());
  ASSERT_TRUE(fetched.has_value()) << fetched.error().text;
  EXPECT_EQ(fetched->filename, "second.bin");
  EXPECT_EQ(qv::testing::file_text(fetched->saved_path), qv::testing::file_text(second.path));

  EXPECT_FALSE(session::find_history_record(a(), offer_id)) << "the failed row stayed";
  // The offer ends as delivered although its live run failed, because the mailbox took what was
  // left.
  EXPECT_EQ(session::offer_has_ended(a(), offer_id), offers::OfferEnd::Delivered);
  // The progress entry is dropped with the offer, so no stale offsets remain under this id.
  EXPECT_FALSE(a().offers().book->frontier.with([&](const auto& f) { return f.contains(offer_id); }));
}

}  // namespace detail_mailbox_road_net_test
}  // namespace qv::friends
