/*
 * Drains a shared queue on a single thread that starts with the first queued file. Each pass takes
 * the whole queue, opens the files and starts their write-back, then calls fsync on them one by
 * one and runs the continuations with their results. Queue, stop flag and thread id live in a
 * shared block, so the thread can finish after the syncer object is gone.
 */
#include "core/transports/lan/completion_syncer_internal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/platform/posix/unique_fd.h"

namespace qv::lan {
namespace detail_completion_syncer {

QvError sync_io(std::string_view what, int err) {
  return QvError(ErrorKind::Io, std::string(what) + ": " + std::strerror(err));
}

}  // namespace detail_completion_syncer

CompletionSyncer::~CompletionSyncer() {
  bool on_runner = false;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    // True only when this destructor runs inside a continuation; joining there would make the
    // thread wait for itself.
    on_runner = shared_->runner == std::this_thread::get_id();
  }
  shared_->cv.notify_all();
  if (!thread_.joinable()) return;
  // A continuation let go of the last owner: the thread finishes its queue
  // on its own.
  if (on_runner) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

void CompletionSyncer::sync_then(std::filesystem::path path, Synced then) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->queue.push_back(Item{std::move(path), std::move(then)});
    // Started under the lock, so two first callers cannot both start a thread. It captures the
    // shared block, not `this`.
    if (!thread_.joinable()) thread_ = PlainThread::start("qv-dp-sync", [shared = shared_] { run(shared); });
  }
  shared_->cv.notify_one();
}

void CompletionSyncer::run(const std::shared_ptr<Shared>& shared) {
  using namespace detail_completion_syncer;
  {
    std::lock_guard lock(shared->mu);
    shared->runner = std::this_thread::get_id();
  }
  for (;;) {
    std::vector<Item> batch;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
      // Tests the queue, not `stopping`: with three files left at shutdown, this pass syncs them
      // and the next returns.
      if (shared->queue.empty()) return;
      batch.assign(std::make_move_iterator(shared->queue.begin()), std::make_move_iterator(shared->queue.end()));
      shared->queue.clear();
    }
    // Write-back of every file starts first; the syncs after it then mostly
    // wait on the same journal commit.
    std::deque<platform::UniqueFd> fds;  // never moved: a deque grows in place
    std::vector<int> open_errors;
    for (const Item& item : batch) {
      fds.emplace_back(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      // errno is saved here because later calls may overwrite it before the results are built.
      open_errors.push_back(fds.back().ok() ? 0 : errno);
      if (fds.back().ok()) (void)::sync_file_range(fds.back().get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    std::vector<Status> synced;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!fds[i].ok()) {
        synced.emplace_back(std::unexpected(sync_io("open for fsync", open_errors[i])));
      } else if (::fsync(fds[i].get()) != 0) {
        synced.emplace_back(std::unexpected(sync_io("fsync at finalize", errno)));
      } else {
        synced.emplace_back();
      }
    }
    fds.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) batch[i].then(std::move(synced[i]));
  }
}

}  // namespace qv::lan
