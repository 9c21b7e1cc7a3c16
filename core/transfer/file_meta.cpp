#include "core/transfer/file_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <ctime>
#include <utility>

#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/utf8.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/runtime/thread_name.h"
#include "core/transfer/file_meta_internal.h"
#include "core/transfer/kept_descriptions.h"
#include "core/transfer/ordered_block_pipeline.h"
#include "core/platform/posix/errno_text.h"

namespace qv::transfer {
namespace {
using crypto::Sha256Digest;
}  // namespace

std::uint64_t block_count_for(std::uint64_t size, std::uint32_t block_size) {
  const std::uint64_t b = effective_block_size(block_size);
  if (size == 0) return 1;
  return size / b + (size % b != 0 ? 1 : 0);
}

std::uint64_t block_length_at(std::uint64_t size, std::uint32_t block_size, std::uint64_t index) {
  const std::uint64_t b = effective_block_size(block_size);
  if (index > size / b) return 0;
  const std::uint64_t start = index * b;
  if (start >= size) return 0;
  return std::min<std::uint64_t>(b, size - start);
}

Sha256Digest merkle_root_of(const std::vector<Sha256Digest>& hashes) {
  if (hashes.empty()) return Sha256Digest{};
  std::vector<Sha256Digest> level;
  level.reserve(hashes.size());
  crypto::Sha256 h;
  static constexpr std::uint8_t kLeaf = 0x00;
  static constexpr std::uint8_t kNode = 0x01;
  for (const auto& d : hashes) {
    h.update(crypto::ByteView(&kLeaf, 1));
    h.update(d);
    level.push_back(h.finish());
  }
  while (level.size() > 1) {
    std::size_t out = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      h.update(crypto::ByteView(&kNode, 1));
      h.update(level[i]);
      h.update(level[i + 1]);
      level[out++] = h.finish();
    }
    if (level.size() % 2 == 1) level[out++] = level.back();
    level.resize(out);
  }
  return level.front();
}

namespace detail_file_meta {

// What a file's name and stat said before it is opened.
struct FmStat {
  std::string file_name;
  std::uint64_t size = 0;
  struct stat st{};
};

Result<FmStat> fm_stat(const std::filesystem::path& path) {
  // "dir/name/" and "dir/name/." name "name"; a root or a path ending in ".."
  // names nothing.
  std::filesystem::path name = path.filename();
  if (name.empty() || name == ".") name = path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return fail(ErrorKind::InvalidArgument, "path has no file name");
  FmStat out;
  out.file_name = name.native();
  if (!is_valid_utf8(out.file_name)) return fail(ErrorKind::InvalidArgument, "path has no file name");

  struct stat& st = out.st;
  if (::stat(path.c_str(), &st) != 0) return fail(ErrorKind::Io, "stat: " + platform::errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidArgument, "path is a directory");
  if (st.st_size == 0) return fail(ErrorKind::InvalidArgument, "empty file");
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// Reads into `out` until it is full or the file ends; the bytes read.
Result<std::size_t> fm_fill(const FileReadFn& read, int fd, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = read ? read(fd, out.data() + filled, out.size() - filled)
                           : ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "read: " + platform::errno_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

DescribeTuning default_describe_tuning() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  DescribeTuning t;
  t.workers = std::min<std::size_t>(cores - 1, 3);
  t.lanes = std::clamp<std::size_t>(cores / 4, 1, 2);
  t.kept = &process_kept_descriptions();
  return t;
}

struct FileDescriber::Impl {
  Impl(DescribeTuning t, std::uint32_t block_size) : tuning(std::move(t)), b(effective_block_size(block_size)) {}

  DescribeTuning tuning;
  const std::uint32_t b;
  crypto::Sha256 block;  // the lane's own block digests

  // The whole-file digest runs as the pipeline's in-order step, one block at
  // a time in file order, beside the block digests of later blocks on the
  // other workers. Each block's digest travels in the kDigestTail bytes past
  // its data, from its parallel step to the in-order one. Between files only
  // the lane touches these.
  static constexpr std::size_t kDigestTail = sizeof(Sha256Digest);
  crypto::Sha256 whole;
  std::vector<Sha256Digest> chain;
  std::unique_ptr<OrderedBlockPipeline> pipe;  // made at the first file that needs it
  std::uint64_t next_index = 0;                // the pipeline's, running on across files

  Result<FileMeta> describe(const std::filesystem::path& path) {
    auto st = fm_stat(path);
    if (!st) return fail(st.error());
    if (tuning.kept) {
      if (auto kept = tuning.kept->find(kept_key_of(st->st, b))) {
        kept->file_name = std::move(st->file_name);
        kept->file_id = crypto::random_array<kFileIdSize>();
        return std::move(*kept);
      }
    }
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) return fail(ErrorKind::Io, "open: " + platform::errno_text(errno));
    struct stat before{};
    const bool keepable = tuning.kept && ::fstat(file.get(), &before) == 0;
    FileMeta meta;
    meta.file_name = std::move(st->file_name);
    meta.size = st->size;
    meta.block_size = b;
    const int fd = file.get();
    const bool spread = tuning.workers > 0 && block_count_for(meta.size, b) > tuning.lane_only_blocks && pipeline();
    if (auto read = spread ? hash_spread(fd, meta) : hash_here(fd, meta); !read) return fail(read.error());
    meta.merkle_root = merkle_root_of(meta.block_hashes);
    // The random source ends the process on failure, so "csprng" never arises.
    meta.file_id = crypto::random_array<kFileIdSize>();
    struct stat after{};
    struct timespec now{};
    if (keepable && ::fstat(fd, &after) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
      tuning.kept->keep(kept_key_of(before, b), kept_key_of(after, b),
                        static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec, meta);
    }
    return meta;
  }

  // The pipeline, made once; none when its threads cannot be started.
  bool pipeline() {
    if (pipe) return true;
    PipelineSteps steps;
    const std::uint32_t size = b;
    steps.parallel = [size](PipelineSlot& slot) -> Status {
      const Sha256Digest d = crypto::sha256_digest(slot.view());
      std::memcpy(slot.bytes.data() + size, d.data(), d.size());
      return {};
    };
    steps.serial = [this](PipelineSlot& slot) -> Status {
      whole.update(slot.view());
      Sha256Digest& d = chain.emplace_back();
      std::memcpy(d.data(), slot.bytes.data() + b, d.size());
      return {};
    };
    try {
      // Enough buffers that the in-order step never waits for the reader or
      // for a worker busy with a later block.
      pipe = std::make_unique<OrderedBlockPipeline>(
          PipelineOptions{.depth = tuning.workers + 3, .workers = tuning.workers, .buffer_size = b + kDigestTail},
          std::move(steps));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Reads and hashes on this thread. A small file is read into a buffer of
  // its own size and one byte more (to see its end): a whole block, and
  // zeroing it, cost more than hashing a few KiB. It grows to a block when
  // the file turns out longer than its stat said.
  Status hash_here(int fd, FileMeta& meta) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(b, meta.size + 1)));
    whole.reset();
    for (;;) {
      std::size_t filled = 0;
      for (;;) {
        auto n = fm_fill(tuning.read, fd, std::span(buf).subspan(filled));
        if (!n) return fail(n.error());
        filled += *n;
        if (filled < buf.size() || buf.size() == b) break;
        buf.resize(b);
      }
      if (filled == 0) break;
      crypto::ByteView chunk(buf.data(), filled);
      block.update(chunk);
      const Sha256Digest d = block.finish();
      if (filled < b && meta.block_hashes.empty()) {
        // The only block: its digest is the file's.
        meta.block_hashes.push_back(d);
        meta.sha256 = d;
        return {};
      }
      whole.update(chunk);
      meta.block_hashes.push_back(d);
      if (filled < b) break;
    }
    meta.sha256 = whole.finish();
    return {};
  }

  // Reads on this thread into the pipeline's buffers; the workers hash.
  Status hash_spread(int fd, FileMeta& meta) {
    whole.reset();
    chain.clear();
    Status read;
    for (;;) {
      PipelineSlot* slot = pipe->acquire_blocking();
      auto n = fm_fill(tuning.read, fd, slot->bytes.first(b));
      if (!n || *n == 0) {
        pipe->release(slot);
        if (!n) read = fail(n.error());
        break;
      }
      slot->index = next_index++;
      slot->length = *n;
      pipe->submit(slot);
      if (*n < b) break;
    }
    // The blocks already handed over are hashed even after a failed read, so
    // the next file starts on an idle pipeline.
    if (auto done = pipe->finish_blocking(); !done) return done;
    if (!read) return read;
    meta.block_hashes = std::move(chain);
    chain = {};
    meta.sha256 = whole.finish();
    return {};
  }
};

FileDescriber::FileDescriber(DescribeTuning tuning, std::uint32_t block_size)
    : impl_(std::make_unique<Impl>(std::move(tuning), block_size)) {}

FileDescriber::~FileDescriber() = default;

Result<FileMeta> FileDescriber::describe(const std::filesystem::path& path) { return impl_->describe(path); }

Result<std::vector<FileMeta>> file_metas_of(const std::vector<std::filesystem::path>& paths,
                                            std::uint32_t block_size, const DescribeTuning& tuning) {
  const std::size_t n = paths.size();
  std::vector<Result<FileMeta>> got(n);
  // Each lane takes the next path in order, so when one fails every earlier
  // path has been taken and is described to its end: the error given is the
  // first failing path's, as if they ran one after another.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{n};
  auto lane = [&] {
    FileDescriber describer(tuning, block_size);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failed.load()) return;
      got[i] = describer.describe(paths[i]);
      if (got[i]) continue;
      std::size_t seen = first_failed.load();
      while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
      }
    }
  };
  std::vector<std::thread> others;
  for (std::size_t k = 1; k < std::min(tuning.lanes, n); ++k) {
    try {
      others.emplace_back([&lane] {
        set_current_thread_name("qv-describe");
        lane();
      });
    } catch (const std::system_error&) {
      break;  // fewer lanes, the same result
    }
  }
  lane();
  for (auto& t : others) t.join();
  if (const std::size_t f = first_failed.load(); f < n) return fail(got[f].error());
  std::vector<FileMeta> out;
  out.reserve(n);
  for (auto& m : got) out.push_back(std::move(*m));
  return out;
}

}  // namespace detail_file_meta

Result<FileMeta> file_meta_of(const std::filesystem::path& path, std::uint32_t block_size) {
  return detail_file_meta::FileDescriber(detail_file_meta::default_describe_tuning(), block_size).describe(path);
}

Result<std::vector<FileMeta>> file_metas_of(const std::vector<std::filesystem::path>& paths,
                                            std::uint32_t block_size) {
  return detail_file_meta::file_metas_of(paths, block_size, detail_file_meta::default_describe_tuning());
}

}  // namespace qv::transfer
