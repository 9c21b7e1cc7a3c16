// A clip source for the file provider's socket server whose files, starts and
// failures a test sets: the bytes of each item, a start that fails or waits,
// and a stream that stalls until the test lets it go.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/clipboard/fpipc/fp_clip_source.h"

namespace qv::testing {

// mu_ guards the entries, bytes, failure text and both holds; the read limit and start count are
// atomics used without it. Open streams refer back to this source for its lock and stall, so it
// must outlive them.
class ScriptedClipSource final : public desktop::fpipc::FpClipSource {
 public:
  using Entry = desktop::fpipc::FpListEntry;

  void add_file(const std::string& id, const std::string& parent, const std::string& name, std::string bytes) {
    std::lock_guard lk(mu_);
    // The size is read before the next line moves the bytes away. Adding an id twice lists it
    // twice but keeps only the later bytes.
    entries_.push_back({id, parent, name, bytes.size(), false});
    bytes_[id] = std::make_shared<const std::string>(std::move(bytes));
  }
  void add_folder(const std::string& id, const std::string& parent, const std::string& name) {
    std::lock_guard lk(mu_);
    // A folder gets no bytes, so starting or opening its id fails as an item that is gone.
    entries_.push_back({id, parent, name, 0, true});
  }
  // Streams already open read on from their own share of the bytes. The log of opens, the start
  // count and a set failure stay.
  void clear() {
    std::lock_guard lk(mu_);
    entries_.clear();
    bytes_.clear();
  }
  // Every start fails with `message` (empty: starts succeed).
  void fail_starts(std::string message) {
    std::lock_guard lk(mu_);
    start_failure_ = std::move(message);
  }
  // Starts wait until release_starts().
  void hold_starts() {
    std::lock_guard lk(mu_);
    hold_starts_ = true;
  }
  void release_starts() {
    std::lock_guard lk(mu_);
    hold_starts_ = false;
    cv_.notify_all();
  }
  // Streams give nothing past `offset` of the file until release_stall().
  void stall_at(std::uint64_t offset) {
    std::lock_guard lk(mu_);
    stall_at_ = offset;
  }
  void release_stall() {
    std::lock_guard lk(mu_);
    stall_at_ = UINT64_MAX;
    cv_.notify_all();
  }
  // The longest read a stream answers at once (the source's own chunking).
  void set_read_limit(std::size_t n) { read_limit_ = n; }

  int starts() const { return starts_.load(); }
  std::vector<std::pair<std::string, std::uint64_t>> opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }

  desktop::fpipc::FpResult<std::vector<Entry>> fp_source_list() override {
    std::lock_guard lk(mu_);
    return entries_;
  }
  desktop::fpipc::FpResult<void> fp_source_start(const std::string& id) override {
    // Counted before the wait, so a test can see through starts() that a held start has arrived.
    ++starts_;
    std::unique_lock lk(mu_);
    // The wait lets go of mu_, so the test can still change the script. Failure and bytes are
    // looked up only afterwards: a failure set during the hold applies to the held start.
    cv_.wait(lk, [&] { return !hold_starts_; });
    if (!start_failure_.empty()) return std::unexpected(start_failure_);
    if (!bytes_.contains(id)) return std::unexpected("that clipboard item is gone (" + id + ")");
    return {};
  }
  desktop::fpipc::FpResult<std::unique_ptr<desktop::fpipc::FpItemStream>> fp_source_open(const std::string& id,
                                                                                       std::uint64_t offset) override {
    std::lock_guard lk(mu_);
    auto it = bytes_.find(id);
    if (it == bytes_.end()) return std::unexpected("that clipboard item is gone (" + id + ")");
    // Only opens that found their bytes are logged, with the offset asked for.
    opens_.emplace_back(id, offset);
    return std::make_unique<Stream>(*this, it->second, offset);
  }

 private:
  class Stream final : public desktop::fpipc::FpItemStream {
   public:
    Stream(ScriptedClipSource& src, std::shared_ptr<const std::string> bytes, std::uint64_t pos)
        : src_(src), bytes_(std::move(bytes)), pos_(pos) {}
    desktop::fpipc::FpResult<std::size_t> fp_stream_read(char* buf, std::size_t max) override {
      // At or past the end the answer is 0 without waiting, even while a stall is set.
      if (pos_ >= bytes_->size()) return 0;
      {
        std::unique_lock lk(src_.mu_);
        src_.cv_.wait(lk, [&] { return pos_ < src_.stall_at_; });
      }
      // The smallest of three bounds: with 10 bytes, pos_ 8, max 4 and a read limit of 3 it gives
      // 2, the rest of the file.
      const std::size_t n = std::min({max, src_.read_limit_.load(), static_cast<std::size_t>(bytes_->size() - pos_)});
      std::copy_n(bytes_->data() + pos_, n, buf);
      pos_ += n;
      return n;
    }

   private:
    ScriptedClipSource& src_;
    std::shared_ptr<const std::string> bytes_;
    std::uint64_t pos_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  std::map<std::string, std::shared_ptr<const std::string>> bytes_;
  std::string start_failure_;
  bool hold_starts_ = false;
  std::uint64_t stall_at_ = UINT64_MAX;
  std::atomic<std::size_t> read_limit_{SIZE_MAX};
  std::atomic<int> starts_{0};
  std::vector<std::pair<std::string, std::uint64_t>> opens_;
};

}  // namespace qv::testing
