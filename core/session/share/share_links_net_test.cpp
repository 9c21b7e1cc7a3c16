// Share links against the test account server and an independent reader
// (testing/share-reader, Node.js with node:crypto only): what one device
// publishes, the reader restores byte for byte with the password and refuses
// without it; the list in shares.json follows each create and revoke.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/services/groups/group_store.h"
#include "core/services/groups/share_store_writer.h"
#include "core/services/share/share_format.h"
#include "core/session/core_session.h"
#include "core/session/share/share_links.h"
#include "testing/file_contents.h"
#include "testing/account_server.h"
#include "testing/fake_host_key_store.h"
#include "testing/registered_session.h"
#include "testing/source_tree.h"
#include "testing/stepped_clock.h"
#include "testing/temp_dir.h"

namespace qv::share {
namespace detail_share_links_net_test {

// Records the progress reports in order. The mutex allows them to come from another thread than
// the one reading seen(), which hands out a copy.
class Progress final : public ShareListener {
 public:
  void on_upload_progress(std::string_view, std::uint64_t sent, std::uint64_t total) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(sent, total);
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen_;
};

// What one run of the reader gave: its exit status and its output, with error output mixed in. The
// status stays -1 if the reader could not be started or did not exit normally.
struct ReaderRun {
  int status = -1;
  std::vector<std::string> lines;
};

// One registered device against a test account server of its own, with a recording listener in
// place. Each test gets fresh folders, key store and server, so share lists and injected answers
// do not carry over.
class ShareLinkRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::testing::TestAccountServer::Options options;
    options.plain = true;
    auto started = qv::testing::TestAccountServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server_ = std::move(*started);
    a_ = qv::testing::open_registered_session(dirs_.path() / "a", dirs_.path() / "scratch", clock_, *server_, "Anna");
    ASSERT_TRUE(a_);
    a_->group_stores().share_listener.with([&](std::shared_ptr<ShareListener>& l) { l = progress_; });
    std::filesystem::create_directories(files_);
  }
  // Drops the session while the server, clock and folders it was opened with are still there.
  void TearDown() override { a_.reset(); }

  std::string file(const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // The content depends on position and on the length of the name: "five.txt" has 8 characters,
    // so its bytes start 8, 39, 70. The same call gives the same bytes, and neighbouring bytes
    // differ, so shifted content would show.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + name.size()) & 0xff);
    std::ofstream(files_ / name, std::ios::binary) << bytes;
    return (files_ / name).string();
  }
  // The reader over what the server holds of `id`, into `out`.
  ReaderRun read_back(const std::string& id, const std::string& password, const std::filesystem::path& out) {
    // The reader gets the record exactly as the server stores it, written to a file, plus the
    // password. It takes nothing from the session, so a match shows that the stored form alone is
    // enough.
    auto stored = server_->get_json("/_test/shares/" + id);
    EXPECT_TRUE(stored.has_value()) << stored.error();
    const auto record = dirs_.path() / ("record-" + id + ".json");
    std::ofstream(record) << stored->dump();
    const std::string command = "node '" + qv::testing::source_tree_path("testing/share-reader/read_share.mjs").string() +
                                "' '" + record.string() + "' '" + password + "' '" + out.string() + "' 2>&1";
    ReaderRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    std::string text;
    char buf[4096];
    // Reads to the end before pclose, so a reader with much output is not left blocked on a full
    // pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    const int status = ::pclose(pipe);
    // The exit code has a meaning only for a normal exit; a reader ended by a signal is reported
    // as -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) run.lines.push_back(l);
    return run;
  }
  std::vector<groups::ShareInfo> listed() {
    return a_->group_stores().shares.with([](const groups::ShareStore& s) { return s.shares; });
  }

  qv::testing::SteppedClock clock_{1'000, system_clock().unix_ms()};
  std::shared_ptr<qv::testing::FakeHostKeyStore> host_ = std::make_shared<qv::testing::FakeHostKeyStore>();
  // Put in place while the fixture is constructed, ahead of SetUp, so the session opens on the
  // fake key store.
  qv::testing::ScopedHostKeyStore scoped_{host_};
  qv::testing::TempDir dirs_;
  // Initialised from dirs_, which has to stay declared above it. SetUp creates the folder.
  std::filesystem::path files_ = dirs_.path() / "files";
  std::unique_ptr<qv::testing::TestAccountServer> server_;
  std::shared_ptr<session::CoreSession> a_;
  std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
};

TEST_F(ShareLinkRoad, TheReaderRestoresEveryFileWithThePasswordAndRefusesAnother) {
  // The sizes sit around the chunk limit of 1 MiB: far below it, exactly on it, and one byte over,
  // which needs a second chunk.
  const std::vector<std::string> paths = {file("five.txt", 5), file("one.bin", 1 << 20), file("more.bin", (1 << 20) + 1)};
  auto created = share_create_core(*a_, paths);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(created->share_id.size(), 8u);
  EXPECT_EQ(created->password.size(), 8u);
  EXPECT_EQ(created->link, server_->base_url() + "/s/" + created->share_id);
  EXPECT_EQ(created->names, (std::vector<std::string>{"five.txt", "one.bin", "more.bin"}));

  auto stored = server_->get_json("/_test/shares/" + created->share_id);
  ASSERT_TRUE(stored.has_value());
  // Each chunk adds 16 bytes: 5 + 16 = 21, then 1,048,576 + 16 = 1,048,592, and 1,048,577 + 2 * 16
  // = 1,048,609.
  EXPECT_EQ(stored->at("record").at("blob_sizes"), nlohmann::json::array({21, 1'048'592, 1'048'609}));
  // The size of a full sealed chunk, 1 MiB plus 16, not that of the plain data in it.
  EXPECT_EQ(stored->at("record").at("chunk_size"), 1'048'592);
  EXPECT_TRUE(stored->at("complete").get<bool>());

  const auto out = dirs_.path() / "restored";
  const auto run = read_back(created->share_id, created->password, out);
  ASSERT_EQ(run.status, 0) << (run.lines.empty() ? "" : run.lines.back());
  ASSERT_FALSE(run.lines.empty());
  const auto manifest = nlohmann::json::parse(run.lines[0]);
  // The manifest is compared as text, which fixes key order and spacing as well as values. The
  // creation time is not known beforehand, so it is taken from the parsed manifest.
  const std::string one_file =
      R"({"app_min_version":"1","created_ms":)" + std::to_string(manifest.at("created_ms").get<std::int64_t>()) +
      R"(,"files":[{"blob_id":"0","chunks":1,"mime":"application/octet-stream","name":"five.txt","size":5},)";
  // rfind with position 0 matches at the start of the line alone, so this is a prefix check.
  EXPECT_EQ(run.lines[0].rfind(one_file, 0), 0u) << run.lines[0];
  // The manifest is made from whole seconds, so its milliseconds end in 000.
  EXPECT_EQ(manifest.at("created_ms").get<std::int64_t>() % 1000, 0);
  for (const auto& p : paths) {
    const auto name = std::filesystem::path(p).filename();
    EXPECT_EQ(qv::testing::file_text(out / name), qv::testing::file_text(p)) << name;
  }
  // The second choice covers the case that the drawn password happens to be the first one, so the
  // password tried is certain to be wrong. The reader answers it with status 2.
  EXPECT_EQ(read_back(created->share_id, created->password == "AAAAAAAA" ? "BBBBBBBB" : "AAAAAAAA",
                      dirs_.path() / "wrong")
                .status,
            2);

  const auto seen = progress_->seen();
  ASSERT_FALSE(seen.empty());
  const std::uint64_t total = 21 + 1'048'592 + 1'048'609;
  // The first report comes before any byte is sent, and the last after the final blob was
  // accepted. Both use the sealed total, 2,097,222 bytes.
  EXPECT_EQ(seen.front(), (std::pair<std::uint64_t, std::uint64_t>{0, total}));
  EXPECT_EQ(seen.back(), (std::pair<std::uint64_t, std::uint64_t>{total, total}));

  ASSERT_EQ(listed().size(), 1u);
  EXPECT_EQ(listed()[0].share_id, created->share_id);
  // The list keeps the plain file sizes, unlike the blob sizes the server holds.
  EXPECT_EQ(listed()[0].sizes, (std::vector<std::uint64_t>{5, 1 << 20, (1 << 20) + 1}));
  EXPECT_FALSE(listed()[0].revoked);
  ASSERT_TRUE(share_revoke_core(*a_, created->share_id).has_value());
  EXPECT_TRUE(listed()[0].revoked);
  // The flag must reach the disk as well as the store in memory, or a later open would not see it.
  EXPECT_NE(qv::testing::file_text(a_->data_dir() / "shares.json").find("\"revoked\":true"), std::string::npos);
  EXPECT_FALSE(server_->get_json("/_test/shares/" + created->share_id).has_value());
}

TEST_F(ShareLinkRoad, TheFileCountIsCheckedBeforeAnyFileIsRead) {
  std::vector<std::string> missing;
  // None of these 65 files exists. Getting the count error instead of "cannot read" shows which
  // check runs first.
  for (int i = 0; i < 65; ++i) missing.push_back((files_ / ("absent" + std::to_string(i))).string());
  auto refused = share_create_core(*a_, missing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "a share carries at most 64 files, got 65");
  std::vector<std::string> many;
  // Exactly 64 files is still accepted, so the limit is inclusive.
  for (int i = 0; i < 64; ++i) many.push_back(file("f" + std::to_string(i), 3));
  auto created = share_create_core(*a_, many);
  ASSERT_TRUE(created.has_value()) << created.error().text;
  EXPECT_EQ(created->names.size(), 64u);

  struct Row {
    const char* what;
    std::vector<std::string> paths;
    std::string error;
  };
  // The folder row ends in a slash, which leaves no file name and fails the name check before a
  // listing is made. The missing file passes that check and fails in the listing of a folder that
  // does exist.
  const Row rows[] = {
      {"none", {}, "a share needs at least one file"},
      {"a folder", {files_.string() + "/"}, "unshareable file name"},
      {"a missing file", {(files_ / "nothing").string()}, "cannot read nothing"},
      {"an empty file", {file("empty", 0)}, "cannot share an empty file: empty"},
  };
  for (const auto& r : rows) {
    auto got = share_create_core(*a_, r.paths);
    ASSERT_FALSE(got.has_value()) << r.what;
    EXPECT_EQ(got.error().text, r.error) << r.what;
  }
}

TEST_F(ShareLinkRoad, AFailedUploadLeavesTheListAndAnExpiredEntryGoesAtTheNextCreate) {
  a_->group_stores().shares.with([](groups::ShareStore& s) {
    // An expiry of 1 ms is long past, so this entry is due for removal; the next one is revoked
    // but practically never expires.
    s.shares.push_back({"old", {"x"}, {1}, 1, false});
    s.shares.push_back({"later", {"y"}, {1}, UINT64_MAX, true});
  });
  // The entries were put into memory directly, so they are saved here to give the file a known
  // text to compare with.
  ASSERT_TRUE(groups::save_share_store(a_->data_dir(), a_->group_stores().shares.with([](auto& s) { return s; })));
  const std::string before = qv::testing::file_text(a_->data_dir() / "shares.json");
  // Creating the share still succeeds and the first blob upload gets the 500, so the failure falls
  // between the server's record and the local list.
  auto r = server_->post_json("/_test/inject", {{"method", "PUT"}, {"path", "/api/share/"}, {"prefix", true},
                                                {"status", 500}, {"body", {{"error", "x"}, {"message", "x"}}}});
  ASSERT_TRUE(r.has_value());
  const std::string one = file("one.txt", 4);
  EXPECT_FALSE(share_create_core(*a_, {one}).has_value());
  EXPECT_EQ(qv::testing::file_text(a_->data_dir() / "shares.json"), before);
  // The same call goes through with no reset in between: the injected answer is spent by then.
  // This create is also the one that clears out the expired entry.
  auto created = share_create_core(*a_, {one});
  ASSERT_TRUE(created.has_value()) << created.error().text;
  const auto now = listed();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].share_id, "later") << "a revoked entry stays until it expires";
  EXPECT_EQ(now[1].share_id, created->share_id);
  // The server's expiry is taken as given.
  EXPECT_GT(created->expires_ms, clock_.unix_ms());
}

// Cuts its file short at the first report from inside a blob, which comes
// while the blob streams, after its digest was taken from the whole file.
class ShrinkMidBlob final : public ShareListener {
 public:
  explicit ShrinkMidBlob(std::filesystem::path file, std::uint64_t blob) : file_(std::move(file)), blob_(blob) {}
  void on_upload_progress(std::string_view, std::uint64_t sent, std::uint64_t) override {
    // The report of 0 comes before the blob and one at its full size after it, so neither is
    // inside it. Once cut, later reports leave the file alone.
    if (sent == 0 || sent >= blob_ || cut_) return;
    cut_ = true;
    // 9 MiB is a chunk boundary: nine whole chunks remain of the ten the digest covered.
    std::filesystem::resize_file(file_, 9u << 20);
  }
  bool cut() const { return cut_; }

 private:
  std::filesystem::path file_;
  std::uint64_t blob_;
  // Atomic because the report may come from another thread than the one that calls cut().
  std::atomic<bool> cut_{false};
};

// The blob streams from the file as it is sent: a file cut short on the way
// fails the share with the file's own text, and the server keeps no blob.
TEST_F(ShareLinkRoad, AFileShrinkingMidUploadFailsTheShareByName) {
  // Ten chunks of 1 MiB, sealed to 10,485,760 + 10 * 16 = 10,485,920 bytes.
  const std::string big = file("big.bin", 10u << 20);
  auto shrink = std::make_shared<ShrinkMidBlob>(big, share_blob_size_of(10u << 20));
  // Replaces the fixture's listener before the create, which takes its listener once at the start.
  a_->group_stores().share_listener.with([&](std::shared_ptr<ShareListener>& l) { l = shrink; });
  auto failed = share_create_core(*a_, {big});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(shrink->cut());
  // 9437184 is the 9 MiB left by the cut. Comparing the whole error, kind included, shows that the
  // read failure is returned and not the aborted request.
  EXPECT_EQ(failed.error(), QvError(ErrorKind::Io, "big.bin changed while being shared (read 9437184 of 10485760 bytes)"));
  // The list is written after completion, so a failed upload leaves no entry.
  EXPECT_TRUE(listed().empty());
  const auto lines = server_->request_lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.starts_with("PUT /api/share/"); }), 0)
      << "a blob short of its size was answered";
}

}  // namespace detail_share_links_net_test
}  // namespace qv::share
