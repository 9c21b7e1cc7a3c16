/*
 * Serves byte ranges of clip files from local copies that background threads fill. read() goes
 * through open_range() to await_present(), which looks for the first missing byte of the range,
 * starts a flight if none covers it, and waits on cv_. The flight's thread writes to the copy,
 * records in `present` what has landed and wakes the waiters, who look again. open() and release()
 * count users, and that count decides when a copy may go. Entries leave the map under mu_ and are
 * passed to drop() after the lock is released.
 */
#include "fileprovider/content_cache.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/domain/crypto/random.h"
#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"
#include "fileprovider/fetch_range.h"
#include "fileprovider/ipc_client.h"
#include "fileprovider/pipelined_file_writer.h"

namespace qv::fileprovider {
namespace {

constexpr std::string_view kCacheLog = "quorvane_fileprovider::cache";

class SocketFetch final : public FetchConnection {
 public:
  explicit SocketFetch(std::unique_ptr<IPCClient> c) : client_(std::move(c)) {}
  FpClientResult<void> fetch(const std::string& id, std::uint64_t offset, std::uint64_t length,
                             const QVProto::Consumer& consume, const QVProto::Room& room) override {
    return client_->fetch(id, offset, length, consume, room);
  }
  void cancel() override { client_->cancel(); }

 private:
  std::unique_ptr<IPCClient> client_;
};

std::string uuid_text() {
  auto b = crypto::random_array<16>();
  // Marks a version 4 UUID: the high half of byte 6 becomes 4 and the top two bits of byte 8
  // become 10, so 0xAB turns into 0x4B and 0xFF into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

FpClientError cache_error(std::string text) { return {FpClientError::Kind::consumer, std::move(text)}; }

}  // namespace

ConnectForFetch socket_fetch_connector(std::string socket_path, desktop::fpipc::FileProviderTimings timings) {
  return [socket_path = std::move(socket_path), timings]() -> FpClientResult<std::unique_ptr<FetchConnection>> {
    auto c = IPCClient::connect(socket_path, timings);
    if (!c) return std::unexpected(c.error());
    return std::make_unique<SocketFetch>(std::move(*c));
  };
}

FpClientResult<std::string> make_cache_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the chosen name over the six X's in place,
  // which is why the pattern itself is the result.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvane-fp-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(cache_error(fmt::format("no cache folder in {}: {}", pattern, platform::errno_text(errno))));
  }
  return pattern;  // mkdtemp makes it 0700
}

// One FETCH of [start, end): `watermark` is how far its bytes are in.
struct ContentCache::Flight {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t watermark = 0;
  bool finished = false;
  std::optional<FpClientError> error;
  std::unique_ptr<FetchConnection> conn;  // set before the thread starts; cancel only under the lock
  std::thread thread;
};

struct ContentCache::Entry {
  std::string id;
  std::string path;
  int fd = -1;
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> present;  // sorted, disjoint [start, end)
  std::vector<std::shared_ptr<Flight>> flights;
  int open = 0;
  bool dropped = false;
  // Eviction: armed at the last release.
  bool evict_armed = false;
  std::uint64_t evict_at_ms = 0;
  int evict_tries = 0;

  // Sorting puts the new range beside its neighbours, and `<=` joins ranges that merely touch: [0,
  // 4096) and [8192, 12288) plus [4096, 8192) become [0, 12288).
  void add_present(std::uint64_t a, std::uint64_t b) {
    if (a >= b) return;
    present.emplace_back(a, b);
    std::sort(present.begin(), present.end());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
    for (const auto& r : present) {
      if (!merged.empty() && r.first <= merged.back().second) {
        merged.back().second = std::max(merged.back().second, r.second);
      } else {
        merged.push_back(r);
      }
    }
    present = std::move(merged);
  }
  // The first byte of [a, b) no copy holds yet; b when all are there.
  std::uint64_t first_missing(std::uint64_t a, std::uint64_t b) const {
    // One pass is enough because the ranges are sorted. With [0, 4096) present, [1000, 8192) gives
    // 4096; for [1000, 2000) `a` jumps past `b`, and the min below brings it back to 2000.
    for (const auto& r : present) {
      if (r.first <= a && a < r.second) a = r.second;
    }
    return std::min(a, b);
  }
};

ContentCache::ContentCache(std::string folder, ConnectForFetch connect, const desktop::fpipc::FileProviderTimings& timings,
                           const Clock& clock)
    : folder_(std::move(folder)), connect_(std::move(connect)), timings_(timings), clock_(clock) {}

ContentCache::~ContentCache() {
  std::vector<std::shared_ptr<Entry>> all;
  {
    std::lock_guard lk(mu_);
    for (auto& [id, e] : entries_) all.push_back(e);
    entries_.clear();
  }
  // drop() takes mu_ itself and joins threads that need mu_ to finish, so the lock is released
  // first. Those threads use `this`, and the joins keep them from outliving the cache.
  for (auto& e : all) drop(e);
}

void ContentCache::record_fetch(const std::string& id) {
  const std::string line = fmt::format("{} {}\n", static_cast<double>(clock_.unix_ms()) / 1000.0, id);
  if (FILE* f = std::fopen((folder_ + "/quorvane-fetchContents.log").c_str(), "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

std::shared_ptr<ContentCache::Entry> ContentCache::entry_for(const std::string& id, std::uint64_t size) {
  // Runs under mu_. The size from the first call stays with the entry, and later ones are ignored
  // while it is in the map. Nothing is created on disk yet.
  auto& slot = entries_[id];
  if (!slot) {
    slot = std::make_shared<Entry>();
    slot->id = id;
    slot->size = size;
    slot->path = folder_ + "/" + uuid_text();
  }
  return slot;
}

void ContentCache::open(const std::string& id, std::uint64_t size) {
  std::lock_guard lk(mu_);
  auto e = entry_for(id, size);
  // An eviction already armed stays armed; evict_due() sees the count and puts it off.
  ++e->open;
}

void ContentCache::wake() {
  // Taking mu_ closes the gap between a reader's look at its flag and its wait; without it the
  // notify could fall in between and be lost. The flag must be set before this call.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

// Called with mu_ held. A length of 0 means up to the end of the file, and other lengths are
// clipped: in a file of 3145728 bytes, start 3000000 with length 1048576 ends at 3145728.
void ContentCache::start_flight(const std::shared_ptr<Entry>& e, std::uint64_t start, std::uint64_t length) {
  auto f = std::make_shared<Flight>();
  f->start = start;
  f->end = length == 0 ? e->size : std::min(e->size, start + length);
  f->watermark = start;
  // Listed before its thread runs, so the next reader to take the lock finds this flight and waits
  // on it instead of fetching again.
  e->flights.push_back(f);
  record_fetch(e->id);
  f->thread = std::thread([this, e, f, start, length] {
    auto conn = connect_();
    if (!conn) {
      std::lock_guard lk(mu_);
      f->finished = true;
      f->error = conn.error();
      cv_.notify_all();
      return;
    }
    FetchConnection* c = conn->get();
    {
      std::lock_guard lk(mu_);
      f->conn = std::move(*conn);
      // A drop() that came while this thread was connecting found no connection to cancel, so the
      // cancel is made up for here.
      if (e->dropped) f->conn->cancel();
    }
    // The descriptor stays open for the writer because drop() joins this thread before closing it.
    // The callback updates watermark and `present` in one locked step, so release() and the
    // readers see them agree.
    PipelinedFileWriter writer(e->fd, start, [&](std::uint64_t at, std::size_t n) {
      std::lock_guard lk(mu_);
      f->watermark = at + n;
      e->add_present(at, f->watermark);
      cv_.notify_all();
    });
    auto r = c->fetch(
        e->id, start, length, [&](std::string_view chunk) { return writer.put(chunk); },
        [&](std::size_t n) { return writer.room(n); });
    // The flight is over only once its bytes are in the copy.
    if (auto landed = writer.finish(); r && !landed) r = std::unexpected(landed.error());
    // This is the thread's last use of mu_, so whoever holds mu_ and sees `finished` set can join
    // the thread without a deadlock.
    std::lock_guard lk(mu_);
    f->finished = true;
    if (!r) f->error = r.error();
    cv_.notify_all();
  });
}

// `lk` must hold mu_. The wait releases it, so what was read before the wait may be out of date
// after it, and the loop starts over from `present`.
FpClientResult<std::pair<int, std::uint64_t>> ContentCache::await_present(std::unique_lock<std::mutex>& lk,
                                                                          const std::string& id, std::uint64_t size,
                                                                          std::uint64_t offset, std::size_t count,
                                                                          const std::atomic<bool>* interrupted) {
  auto e = entry_for(id, size);
  if (e->dropped) return std::unexpected(cache_error("the copy was dropped"));
  // Nothing is fetched at or past the end. The descriptor may still be -1 here; open_range() turns
  // the empty range into a CopyRange without one.
  if (offset >= e->size) return std::pair{e->fd, offset};
  const std::uint64_t end = std::min<std::uint64_t>(e->size, offset + count);
  if (e->fd < 0) {
    // The file appears with the first read that needs bytes. Flights write to it at their own
    // offsets, which leaves the parts not fetched as holes.
    e->fd = ::open(e->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (e->fd < 0) return std::unexpected(cache_error(fmt::format("cache file {}: {}", e->path, platform::errno_text(errno))));
  }
  // Finished flights have handed their bytes to `present`; only their errors matter now.
  std::erase_if(e->flights, [](const std::shared_ptr<Flight>& f) {
    if (!f->finished || f->error) return false;
    f->thread.join();
    return true;
  });
  std::shared_ptr<Flight> waited;
  for (;;) {
    const std::uint64_t need = e->first_missing(offset, end);
    // Checked before `dropped` and the interrupt flag, so a read whose bytes are already in
    // succeeds even when its flag is set.
    if (need == end) break;
    if (e->dropped) return std::unexpected(cache_error("the copy was dropped"));
    if (interrupted && interrupted->load()) return std::unexpected(cache_error("interrupted"));
    std::shared_ptr<Flight> f;
    for (const auto& g : e->flights) {
      // Among the flights covering this byte, a running one replaces a finished one, so an old
      // failure doesn't hide a newer FETCH.
      if (g->start <= need && need < g->end && (!f || f->finished)) f = g;
    }
    if (f && f->finished && f->error && f != waited) {
      // A failed FETCH answers the reads that waited on it; a new read asks again.
      f->thread.join();
      std::erase(e->flights, f);
      f.reset();
    }
    // The flight is over and the byte is still missing: it failed, or it ended short without an
    // error. The read gets an error instead of fetching again and again.
    if (f && f->finished) {
      if (f->error) return std::unexpected(*f->error);
      return std::unexpected(cache_error(fmt::format("{} ended at {} of {} bytes", id, f->watermark, f->end)));
    }
    if (!f) {
      // Only a cold file read from its first byte is streamed whole. The window is computed from
      // the missing byte, not from the read's offset: with [0, 4096) present and [0, 8192) asked
      // for, it is 4096 bytes from 4096.
      if (need == 0 && e->present.empty() && e->flights.empty()) {
        start_flight(e, 0, 0);
      } else {
        auto [s, l] = qvFetchRange(static_cast<std::int64_t>(need), static_cast<std::int64_t>(end - need), 4096, e->size);
        start_flight(e, static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(l));
      }
      continue;
    }
    // One condition variable serves all entries, so a wake may be meant for another file.
    waited = f;
    cv_.wait(lk);
  }
  return std::pair{e->fd, end};
}

FpClientResult<std::string> ContentCache::read(const std::string& id, std::uint64_t size, std::uint64_t offset,
                                               std::size_t count, const std::atomic<bool>* interrupted) {
  auto range = open_range(id, size, offset, count, interrupted);
  if (!range) return std::unexpected(range.error());
  std::string out(range->length, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(range->fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    // await_present() has found these bytes in the copy, so an end of file is an error too and is
    // reported as EIO.
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(range->fd);
      return std::unexpected(cache_error(fmt::format("cache read: {}", platform::errno_text(err))));
    }
    got += static_cast<std::size_t>(n);
  }
  if (range->fd >= 0) ::close(range->fd);
  return out;
}

FpClientResult<ContentCache::CopyRange> ContentCache::open_range(const std::string& id, std::uint64_t size,
                                                                 std::uint64_t offset, std::size_t count,
                                                                 const std::atomic<bool>* interrupted) {
  std::unique_lock lk(mu_);
  auto present = await_present(lk, id, size, offset, count, interrupted);
  if (!present) return std::unexpected(present.error());
  const auto [fd, end] = *present;
  if (end <= offset) return CopyRange{};
  // A copy of its own: the entry may be dropped, and its descriptor closed,
  // while the caller still reads.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(cache_error(fmt::format("cache read: {}", platform::errno_text(errno))));
  return CopyRange{own, static_cast<std::size_t>(end - offset)};
}

bool ContentCache::complete(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(id);
  return it != entries_.end() && !it->second->dropped && it->second->fd >= 0 &&
         it->second->first_missing(0, it->second->size) == it->second->size;
}

void ContentCache::release(const std::string& id) {
  std::shared_ptr<Entry> to_drop;
  {
    std::lock_guard lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    auto& e = it->second;
    if (--e->open > 0) return;
    // A FETCH whose bytes are all in is done, even before its end frame is read.
    const bool streaming = std::any_of(e->flights.begin(), e->flights.end(),
                                       [](const auto& f) { return !f->finished && f->watermark < f->end; });
    if (streaming) {
      // Taken out of the map before the lock goes, so an open() that follows gets a new entry and
      // a new file, not the one being dropped.
      to_drop = e;
      entries_.erase(it);
    } else {
      e->evict_armed = true;
      e->evict_at_ms = clock_.mono_ms() + timings_.evict_after_ms;
      e->evict_tries = 0;
    }
  }
  if (to_drop) {
    qv::log::info(kCacheLog, fmt::format("{} closed while fetching: the partial copy is dropped", id));
    drop(std::move(to_drop));
  }
}

// Expects an entry already out of the map. The order matters: connections are cancelled under mu_,
// the threads are joined without it because they lock it to finish, and the descriptor is closed
// once no writer can use it.
void ContentCache::drop(std::shared_ptr<Entry> e) {
  std::vector<std::shared_ptr<Flight>> flights;
  {
    std::lock_guard lk(mu_);
    e->dropped = true;
    flights = e->flights;
    for (auto& f : flights) {
      if (f->conn) f->conn->cancel();
    }
    cv_.notify_all();
  }
  for (auto& f : flights) {
    if (f->thread.joinable()) f->thread.join();
  }
  if (e->fd >= 0) ::close(e->fd);
  e->fd = -1;
  ::unlink(e->path.c_str());
}

std::vector<std::string> ContentCache::evict_due() {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard lk(mu_);
    const std::uint64_t now = clock_.mono_ms();
    for (auto it = entries_.begin(); it != entries_.end();) {
      auto& e = it->second;
      if (!e->evict_armed || now < e->evict_at_ms) {
        ++it;
        continue;
      }
      if (e->open == 0) {
        due.push_back(e);
        it = entries_.erase(it);
        continue;
      }
      // The attempt that reaches the limit disarms the eviction, and the copy then stays until
      // release() arms a new one or forget_except() takes it.
      if (++e->evict_tries >= timings_.evict_attempts) {
        e->evict_armed = false;
        qv::log::warn(kCacheLog, fmt::format("{} was still in use after {} attempts; keeping its copy", e->id,
                                             timings_.evict_attempts));
      } else {
        e->evict_at_ms = now + timings_.evict_retry_ms;
      }
      ++it;
    }
  }
  std::vector<std::string> ids;
  for (auto& e : due) {
    ids.push_back(e->id);
    drop(e);
  }
  return ids;
}

void ContentCache::forget_except(const std::vector<std::string>& listed_ids) {
  std::vector<std::shared_ptr<Entry>> gone;
  {
    std::lock_guard lk(mu_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      const bool listed = std::find(listed_ids.begin(), listed_ids.end(), it->first) != listed_ids.end();
      // An unlisted item still in use is kept; a later call, or its eviction after the last
      // release, can take it.
      if (!listed && it->second->open == 0) {
        gone.push_back(it->second);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& e : gone) drop(e);
}

}  // namespace qv::fileprovider
