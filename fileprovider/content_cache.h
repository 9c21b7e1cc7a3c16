// The FUSE program's copies of clip files: one sparse file per item in a
// private folder, filled by FETCHes that readers wait on. The first read at
// offset 0 streams the whole file; a read past what is there fetches one
// window around it. Concurrent readers of one range share its one FETCH. The
// last release during a FETCH cancels it and drops the partial copy; a whole
// copy is dropped a while after its last release, so a later paste reads the
// clip again.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/clocks.h"
#include "desktop/clipboard/fpipc/fp_timings.h"
#include "fileprovider/fp_proto.h"

namespace qv::fileprovider {

// One FETCH over one connection; `cancel` may come from any thread.
class FetchConnection {
 public:
  virtual ~FetchConnection() = default;
  virtual FpClientResult<void> fetch(const std::string& id, std::uint64_t offset, std::uint64_t length,
                                     const QVProto::Consumer& consume, const QVProto::Room& room) = 0;
  virtual void cancel() = 0;
};
using ConnectForFetch = std::function<FpClientResult<std::unique_ptr<FetchConnection>>()>;

// A connection to the socket at `socket_path`.
ConnectForFetch socket_fetch_connector(std::string socket_path, desktop::fpipc::FileProviderTimings timings);

class ContentCache {
 public:
  // `folder` must exist and be this user's 0700 folder; the marker log
  // "quorvane-fetchContents.log" gets one line per FETCH in it.
  ContentCache(std::string folder, ConnectForFetch connect, const desktop::fpipc::FileProviderTimings& timings,
               const Clock& clock = system_clock());
  ~ContentCache();

  void open(const std::string& id, std::uint64_t size);
  // The bytes of [offset, offset + count) clipped to the size. A wait ends
  // early, with Kind::consumer "interrupted", once `*interrupted` is set and
  // wake() is called.
  FpClientResult<std::string> read(const std::string& id, std::uint64_t size, std::uint64_t offset, std::size_t count,
                                   const std::atomic<bool>* interrupted = nullptr);
  // Waits as read() does, then gives where those bytes lie: a descriptor of
  // the copy of the caller's own (to close) and the length there from
  // `offset`, so they can go to the kernel without passing through memory.
  struct CopyRange {
    int fd = -1;
    std::size_t length = 0;
  };
  FpClientResult<CopyRange> open_range(const std::string& id, std::uint64_t size, std::uint64_t offset,
                                       std::size_t count, const std::atomic<bool>* interrupted = nullptr);
  void release(const std::string& id);
  // Whether the whole file is in its copy (the kernel may then keep its pages).
  bool complete(const std::string& id);
  void wake();

  // Drops the copies whose time has come; gives their ids (the kernel's
  // pages of them are to be dropped too).
  std::vector<std::string> evict_due();
  // Drops the closed copies of items no longer listed.
  void forget_except(const std::vector<std::string>& listed_ids);

  const std::string& folder() const { return folder_; }

 private:
  struct Flight;
  struct Entry;
  std::shared_ptr<Entry> entry_for(const std::string& id, std::uint64_t size);
  // Under the lock: fetches and waits until [offset, offset + count) clipped
  // to the size is in the copy; the copy's descriptor and the range's end.
  FpClientResult<std::pair<int, std::uint64_t>> await_present(std::unique_lock<std::mutex>& lk, const std::string& id,
                                                              std::uint64_t size, std::uint64_t offset,
                                                              std::size_t count, const std::atomic<bool>* interrupted);
  void start_flight(const std::shared_ptr<Entry>& e, std::uint64_t start, std::uint64_t length);
  void drop(std::shared_ptr<Entry> e);  // called without the lock held
  void record_fetch(const std::string& id);

  std::string folder_;
  ConnectForFetch connect_;
  desktop::fpipc::FileProviderTimings timings_;
  const Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
};

// A new 0700 folder under TMPDIR (else /tmp) for one run's copies.
FpClientResult<std::string> make_cache_folder();

}  // namespace qv::fileprovider
