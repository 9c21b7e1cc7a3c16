/*
 * Tests the content cache against a fake server that hands out one file's bytes in 64 KiB chunks
 * and records each FETCH. A test can hold the chunks back with hold_after(), learn from
 * wait_held() that a fetch has reached the hold, then act and let go with release(). The fixture
 * builds a cache in a fresh folder on a manual clock, so an eviction happens when a test advances
 * the time and calls evict_due(). Results show in the bytes read, the FETCHes asked for and the
 * copies left in the folder.
 */
#include "fileprovider/content_cache.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/patterned_bytes.h"

namespace qv::fileprovider {
namespace {

// FETCHes served from one file's bytes; the test sees each one and can hold
// them after a number of bytes until it lets them go.
class FakeServer {
 public:
  explicit FakeServer(std::string bytes) : bytes_(std::move(bytes)) {}

  struct Asked {
    std::uint64_t offset, length;
    friend bool operator==(const Asked&, const Asked&) = default;
  };

  ConnectForFetch connector() {
    return [this]() -> FpClientResult<std::unique_ptr<FetchConnection>> { return std::make_unique<Conn>(*this); };
  }
  std::vector<Asked> asked() {
    std::lock_guard lk(mu_);
    return asked_;
  }
  // Counted from the offset of each FETCH, not from the start of the file, and looked at between
  // chunks: 65536 lets one chunk through, 0 lets none.
  void hold_after(std::uint64_t bytes) {
    std::lock_guard lk(mu_);
    hold_after_ = bytes;
  }
  void release() {
    std::lock_guard lk(mu_);
    hold_after_ = UINT64_MAX;
    cv_.notify_all();
  }
  // Blocks until a FETCH waits at its hold.
  void wait_held() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_ > 0; });
  }
  int cancels() const { return cancels_.load(); }

 private:
  // Borrows the server along with its mutex and condition variable, so the server must outlive the
  // connections the cache holds.
  class Conn final : public FetchConnection {
   public:
    explicit Conn(FakeServer& s) : s_(s) {}
    FpClientResult<void> fetch(const std::string&, std::uint64_t offset, std::uint64_t length,
                               const QVProto::Consumer& consume, const QVProto::Room&) override {
      {
        std::lock_guard lk(s_.mu_);
        s_.asked_.push_back({offset, length});
      }
      // Length 0 stands for the rest of the file, which is how start_flight() asks for a whole
      // stream.
      const std::uint64_t end = length == 0 ? s_.bytes_.size() : std::min<std::uint64_t>(s_.bytes_.size(), offset + length);
      for (std::uint64_t at = offset; at < end;) {
        {
          std::unique_lock lk(s_.mu_);
          if (at - offset >= s_.hold_after_) {
            ++s_.held_;
            s_.cv_.notify_all();
            // A cancel ends the hold of its own connection, while release() frees all of them.
            s_.cv_.wait(lk, [&] { return cancelled_ || at - offset < s_.hold_after_; });
            --s_.held_;
            if (cancelled_) return std::unexpected(proto_error(FpClientError::Kind::streamEndedEarly));
          }
        }
        const std::uint64_t n = std::min<std::uint64_t>(65'536, end - at);
        if (auto r = consume(std::string_view(s_.bytes_).substr(at, n)); !r) return r;
        at += n;
      }
      return {};
    }
    void cancel() override {
      std::lock_guard lk(s_.mu_);
      cancelled_ = true;
      ++s_.cancels_;
      s_.cv_.notify_all();
    }

   private:
    FakeServer& s_;
    bool cancelled_ = false;
  };

  std::string bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Asked> asked_;
  std::uint64_t hold_after_ = UINT64_MAX;
  int held_ = 0;
  std::atomic<int> cancels_{0};
};

class ContentCacheTest : public ::testing::Test {
 protected:
  ContentCacheTest() {
    auto f = make_cache_folder();
    folder = *f;
    cache = std::make_unique<ContentCache>(folder, server.connector(), timings, clock);
  }
  ~ContentCacheTest() override {
    // The cache goes first: its destructor cancels and joins running fetches and unlinks their
    // copies before the folder is removed.
    cache.reset();
    std::filesystem::remove_all(folder);
  }
  std::string read(std::uint64_t offset, std::size_t count) {
    auto r = cache->read("g-0", file.size(), offset, count);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or("");
  }
  // The copies in the cache folder, the marker log aside.
  std::size_t copies() {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) n += e.path().filename() != "quorvane-fetchContents.log";
    return n;
  }
  std::size_t marker_lines() {
    std::ifstream in(folder + "/quorvane-fetchContents.log");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  using Asked = FakeServer::Asked;
  // 3 MiB, or 3145728 bytes. The order of members matters: `server` is initialised from `file`,
  // and `cache` comes after the server and clock it uses, so it is destroyed before them.
  const std::string file = testing::patterned_bytes(3 << 20);
  FakeServer server{file};
  desktop::fpipc::FileProviderTimings timings;
  testing::ManualClock clock;
  std::string folder;
  std::unique_ptr<ContentCache> cache;
};

TEST_F(ContentCacheTest, TheFirstReadStreamsTheWholeFileOnce) {
  cache->open("g-0", file.size());
  EXPECT_EQ(read(0, 4096), file.substr(0, 4096));
  EXPECT_EQ(read(2 << 20, 100'000), file.substr(2 << 20, 100'000));
  // Ten bytes are left here, so the 4096 asked for are clipped.
  EXPECT_EQ(read(file.size() - 10, 4096), file.substr(file.size() - 10));
  EXPECT_EQ(read(file.size(), 4096), "");
  // {0, 0} is one FETCH from 0 to the end, and the later reads were served from it.
  EXPECT_EQ(server.asked(), (std::vector<Asked>{{0, 0}}));
  EXPECT_EQ(marker_lines(), 1u);
}

TEST_F(ContentCacheTest, ReadersOfOneRangeShareItsFetch) {
  cache->open("g-0", file.size());
  server.hold_after(65'536);
  std::vector<std::string> got(4);
  std::vector<std::thread> readers;
  // The first read at 0 starts the whole stream; reads further on wait for it.
  readers.emplace_back([&] { got[0] = read(0, 4096); });
  // From here the whole-file flight exists and has been given 65536 bytes, so the reads at 200000,
  // 400000 and 600000 have to wait for it instead of fetching windows.
  server.wait_held();
  for (int i = 1; i < 4; ++i) {
    readers.emplace_back([&, i] { got[i] = read(static_cast<std::uint64_t>(i) * 200'000, 4096); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let them reach their wait
  server.release();
  for (auto& t : readers) t.join();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], file.substr(static_cast<std::size_t>(i) * 200'000, 4096));
  EXPECT_EQ(server.asked().size(), 1u) << "one FETCH, however many kernel reads wait on it";
}

TEST_F(ContentCacheTest, AReadPastTheCopyFetchesOneAlignedWindow) {
  cache->open("g-0", file.size());
  EXPECT_EQ(read(2'000'000, 4096), file.substr(2'000'000, 4096));
  EXPECT_EQ(read(2'000'000 + 4096, 100'000), file.substr(2'000'000 + 4096, 100'000)) << "inside the window";
  // 2000000 / 4096 is 488 and a remainder, so the window starts at 488 * 4096 = 1998848. It is
  // 1048576 bytes long and ends at 3047424, beyond the second read's end at 2104096.
  EXPECT_EQ(server.asked(), (std::vector<Asked>{{1'998'848, 1'048'576}}));
  // A read at 0 after that is a window too: a whole stream only starts on a cold file.
  EXPECT_EQ(read(0, 10), file.substr(0, 10));
  EXPECT_EQ(server.asked().back(), (Asked{0, 1'048'576}));
}

TEST_F(ContentCacheTest, TheLastReleaseDuringAStreamCancelsItAndDropsThePartCopy) {
  cache->open("g-0", file.size());
  server.hold_after(1 << 20);
  EXPECT_EQ(read(0, 4096), file.substr(0, 4096));
  server.wait_held();
  EXPECT_EQ(copies(), 1u);
  // 1 MiB of 3 has been sent, so the flight is still streaming. release() joins its thread before
  // returning, so the checks below need no wait.
  cache->release("g-0");
  EXPECT_EQ(server.cancels(), 1);
  EXPECT_EQ(copies(), 0u);
  server.release();
  // Opened again, the file streams again from the start.
  cache->open("g-0", file.size());
  EXPECT_EQ(read(0, 4096), file.substr(0, 4096));
  EXPECT_EQ(server.asked(), (std::vector<Asked>{{0, 0}, {0, 0}}));
}

TEST_F(ContentCacheTest, AnInterruptEndsAWaitingRead) {
  cache->open("g-0", file.size());
  server.hold_after(0);
  std::atomic<bool> interrupted{false};
  FpClientResult<std::string> r;
  std::thread reader([&] { r = cache->read("g-0", file.size(), 0, 4096, &interrupted); });
  // The flight's thread needs the cache's mutex before it can fetch, and the reader gives that up
  // only in its wait. A held fetch thus proves that the reader is waiting.
  server.wait_held();
  interrupted = true;
  cache->wake();
  reader.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "interrupted");
  server.release();
}

TEST_F(ContentCacheTest, ACopyIsDroppedTwentySecondsAfterItsLastRelease) {
  cache->open("g-0", file.size());
  read(0, 10);
  read(file.size() - 10, 10);  // the whole stream is in
  // With no bytes outstanding, release() keeps the copy and arms its eviction instead of
  // cancelling.
  cache->release("g-0");
  clock.advance(19'999);
  EXPECT_TRUE(cache->evict_due().empty());
  clock.advance(1);
  EXPECT_EQ(cache->evict_due(), (std::vector<std::string>{"g-0"}));
  EXPECT_EQ(copies(), 0u);
  cache->open("g-0", file.size());
  read(0, 10);
  EXPECT_EQ(server.asked().size(), 2u) << "the next read fetched again";
}

TEST_F(ContentCacheTest, AnOpenCopyIsTriedEveryFiveSecondsTwentyFourTimes) {
  testing::LogCapture log;
  const std::string gave_up = "g-0 was still in use after 24 attempts; keeping its copy";
  cache->open("g-0", file.size());
  read(0, 10);
  read(file.size() - 10, 10);
  cache->release("g-0");
  // Opening leaves the armed eviction in place, so its attempts come due and find the copy in use.
  cache->open("g-0", file.size());  // opened again before its eviction
  clock.advance(20'000);
  // Attempt 1 comes at 20 s and attempt 24 at 20 + 23 * 5 = 135 s, where the count reaches its
  // limit and the warning is logged. The call after 4999 ms comes too early to count as an
  // attempt.
  for (int attempt = 1; attempt <= 24; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(log.count(gave_up), 0u);
    EXPECT_TRUE(cache->evict_due().empty());
    clock.advance(4'999);
    EXPECT_TRUE(cache->evict_due().empty()) << "not before its 5 s";
    clock.advance(1);
  }
  EXPECT_EQ(log.count(gave_up), 1u);
  clock.advance(60'000);
  EXPECT_TRUE(cache->evict_due().empty());
  EXPECT_EQ(log.count(gave_up), 1u) << "no attempt after the 24th";
  // Closing it arms a new eviction, 20 s after that release.
  cache->release("g-0");
  clock.advance(19'999);
  EXPECT_TRUE(cache->evict_due().empty());
  clock.advance(1);
  EXPECT_EQ(cache->evict_due().size(), 1u);
}

TEST_F(ContentCacheTest, AFailedFetchAnswersItsReadersAndANewReadAsksAgain) {
  auto failing = std::make_shared<std::atomic<int>>(1);
  ConnectForFetch flaky = [&, failing]() -> FpClientResult<std::unique_ptr<FetchConnection>> {
    // fetch_sub gives the value from before the subtraction: 1 at the first connect, which fails,
    // then 0, which lets the next one through.
    if (failing->fetch_sub(1) > 0) return std::unexpected(FpClientError{FpClientError::Kind::unreachable, "quorvane is not running (No such file or directory)"});
    return server.connector()();
  };
  ContentCache c(folder, flaky, timings, clock);
  c.open("g-1", file.size());
  auto r = c.read("g-1", file.size(), 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "quorvane is not running (No such file or directory)");
  // This read never waited on the failed flight, so it discards it. Nothing is present yet, and
  // the file streams from 0.
  auto again = c.read("g-1", file.size(), 0, 10);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(*again, file.substr(0, 10));
  c.release("g-1");
}

TEST_F(ContentCacheTest, ARangeHandedToTheKernelStaysReadableAfterItsCopyIsDropped) {
  cache->open("g-0", file.size());
  EXPECT_EQ(read(0, file.size()), file);  // the whole copy, so its last release arms the eviction
  auto range = cache->open_range("g-0", file.size(), 1'000, 5'000);
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(range->length, 5'000u);
  auto past_end = cache->open_range("g-0", file.size(), file.size() - 10, 100);
  ASSERT_TRUE(past_end);
  EXPECT_EQ(past_end->length, 10u) << "clipped to the file";
  ::close(past_end->fd);
  // The copy goes (its last release, then its time) while the reply is still being made.
  cache->release("g-0");
  clock.advance(timings.evict_after_ms);
  EXPECT_EQ(cache->evict_due(), std::vector<std::string>{"g-0"});
  EXPECT_EQ(copies(), 0u);
  std::string got(range->length, '\0');
  // The drop closed the cache's descriptor and unlinked the file, but the duplicate keeps the data
  // until it is closed too. It refers to the whole copy, so the read starts at the range's offset
  // in the file, 1000, not at 0.
  EXPECT_EQ(::pread(range->fd, got.data(), got.size(), 1'000), static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, file.substr(1'000, 5'000));
  ::close(range->fd);
}

}  // namespace
}  // namespace qv::fileprovider
