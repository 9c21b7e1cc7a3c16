// CompletionSyncer: makes finished files durable in batches before they are
// handed on. The data plane finalises a file (its digest checked) without
// waiting for the disk, answers its upload, and queues it here; one thread
// syncs every file queued meanwhile together (their write-back started
// first, so the file system's journal commits them in one go) and then calls
// each file's continuation in queue order. A file is thus on disk before the
// receiver names it and reports it complete, and several files' syncs cost
// about one.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/domain/error.h"
#include "core/platform/runtime/plain_thread.h"

namespace qv::lan {

class CompletionSyncer {
 public:
  // Success, or Io "fsync at finalize: {}" / "open for fsync: {}".
  using Synced = std::move_only_function<void(Status)>;

  CompletionSyncer() = default;
  // Syncs and hands on what is still queued, then ends its thread.
  ~CompletionSyncer();
  CompletionSyncer(const CompletionSyncer&) = delete;
  CompletionSyncer& operator=(const CompletionSyncer&) = delete;

  // Queues `path` to be synced; `then` runs on the syncer's thread once it
  // is. Never blocks on the disk. Thread-safe.
  void sync_then(std::filesystem::path path, Synced then);

 private:
  struct Item {
    std::filesystem::path path;
    Synced then;
  };
  // Owned with the thread, which a continuation may outlive the syncer on
  // (the last owner of the server letting go on this thread).
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Item> queue;
    bool stopping = false;
    std::thread::id runner;
  };
  static void run(const std::shared_ptr<Shared>& shared);

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  PlainThread thread_;  // started by the first file
};

}  // namespace qv::lan
