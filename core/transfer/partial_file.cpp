#include "core/transfer/partial_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <numeric>
#include <utility>

#include <fmt/format.h>

namespace qv::transfer {
namespace {

constexpr std::size_t kPfHashChunk = 65'536;
// Blocks from this size on are hashed beside their write.
constexpr std::size_t kPfHashBeside = 1'048'576;

std::string pf_err() { return std::strerror(errno); }

std::unexpected<QvError> pf_io(std::string_view what) {
  return fail(ErrorKind::Io, fmt::format("{}: {}", what, pf_err()));
}

// Writes all of `data` at `offset`, retrying short writes.
bool pf_pwrite_all(int fd, crypto::ByteView data, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads exactly `len` bytes at `offset`; a file that ends first fails with
// ENODATA ("No data available").
bool pf_pread_exact(int fd, std::uint8_t* out, std::size_t len, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < len) {
    ssize_t n = ::pread(fd, out + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = ENODATA;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool pf_seek(int fd, std::uint64_t offset) { return ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) >= 0; }

}  // namespace

PartialFile::PartialFile(PartialFile&& other) noexcept
    : stream_digest_(std::move(other.stream_digest_)),
      spec_(std::move(other.spec_)),
      plaintext_lengths_(std::move(other.plaintext_lengths_)),
      sealed_lengths_(std::move(other.sealed_lengths_)),
      committed_offset_(other.committed_offset_),
      committed_sealed_offset_(other.committed_sealed_offset_),
      committed_blocks_(other.committed_blocks_),
      fd_(std::exchange(other.fd_, -1)),
      file_dev_(other.file_dev_),
      file_ino_(other.file_ino_),
      finalized_(other.finalized_),
      block_size_(other.block_size_) {}

PartialFile& PartialFile::operator=(PartialFile&& other) noexcept {
  if (this != &other) {
    close_fd();
    stream_digest_ = std::move(other.stream_digest_);
    spec_ = std::move(other.spec_);
    plaintext_lengths_ = std::move(other.plaintext_lengths_);
    sealed_lengths_ = std::move(other.sealed_lengths_);
    committed_offset_ = other.committed_offset_;
    committed_sealed_offset_ = other.committed_sealed_offset_;
    committed_blocks_ = other.committed_blocks_;
    fd_ = std::exchange(other.fd_, -1);
    file_dev_ = other.file_dev_;
    file_ino_ = other.file_ino_;
    finalized_ = other.finalized_;
    block_size_ = other.block_size_;
  }
  return *this;
}

PartialFile::~PartialFile() { close_fd(); }

void PartialFile::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status PartialFile::ensure_open() {
  if (fd_ >= 0) return {};
  const int fd = ::open(spec_.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return pf_io("open partial file");
  struct stat st{};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != file_dev_ ||
      static_cast<std::uint64_t>(st.st_ino) != file_ino_) {
    ::close(fd);
    errno = ESTALE;
    return pf_io("open partial file");
  }
  fd_ = fd;
  return {};
}

CommittedOffsets PartialFile::offsets() const {
  return {committed_offset_, committed_sealed_offset_, committed_blocks_, block_size_};
}

Result<PartialFile> open_partial_file(PartialFileSpec spec) {
  if (spec.block_hashes.empty()) return fail(ErrorKind::InvalidArgument, "block_hashes must be non-empty");
  if (spec.already_committed_blocks > spec.block_hashes.size()) {
    return fail(ErrorKind::InvalidArgument, "already_committed_blocks exceeds the number of blocks");
  }
  PartialFile p;
  p.block_size_ = effective_block_size(spec.block_size);
  // A link planted at the partial's name would have the download written
  // wherever it points.
  p.fd_ = ::open(spec.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (p.fd_ < 0) return pf_io("open partial file");
  struct stat st{};
  if (::fstat(p.fd_, &st) != 0) return pf_io("stat partial file");
  p.file_dev_ = static_cast<std::uint64_t>(st.st_dev);
  p.file_ino_ = static_cast<std::uint64_t>(st.st_ino);
  const std::uint64_t k = spec.already_committed_blocks;
  if (k > 0) {
    const auto s = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t before = 0;
    for (std::uint64_t i = 0; i < k; ++i) {
      std::uint64_t len = p.block_size_;
      if (i == k - 1) len = s > before ? s - before : 0;
      p.plaintext_lengths_.push_back(len);
      p.sealed_lengths_.push_back(len + kFrameOverhead);
      before += len;
    }
    p.committed_offset_ = before;
    p.committed_sealed_offset_ = before + k * kFrameOverhead;
    p.committed_blocks_ = k;
  }
  if (!pf_seek(p.fd_, p.committed_offset_)) return pf_io("seek partial file");
  p.spec_ = std::move(spec);
  // Opened again at the first block: a session announcing thousands of
  // files holds descriptors only for those being written.
  p.close_fd();
  return p;
}

// The ordering checks of a frame: nothing to go on, else the outcome
// (success for a block already committed).
std::optional<Status> pf_ordering(const PartialFile& p, std::uint64_t index) {
  if (index < p.committed_blocks_) return Status{};
  if (index > p.committed_blocks_) {
    return fail(ErrorKind::Protocol, fmt::format("out-of-order block: got {}, expected {}", index, p.committed_blocks_));
  }
  if (index >= p.total_blocks()) {
    return fail(ErrorKind::Protocol, fmt::format("block index {} out of range (total {})", index, p.total_blocks()));
  }
  return std::nullopt;
}

namespace detail_partial_file_write {

// Writes `plain` at `at` through the page cache and starts its way to the
// disk at once, so the disk writes while the next blocks arrive and the
// end's sync finds little left (the start is only a hint: that sync is what
// makes the file durable). Writes straight to the disk (O_DIRECT) wait for
// the device on every block, and ran at about two thirds of this rate.
// False on a write error, errno kept.
bool pf_write_at(int fd, crypto::ByteView plain, std::uint64_t at) {
  if (!pf_pwrite_all(fd, plain, at)) return false;
  (void)::sync_file_range(fd, static_cast<off64_t>(at), static_cast<off64_t>(plain.size()), SYNC_FILE_RANGE_WRITE);
  return true;
}

}  // namespace detail_partial_file_write

// Writes an opened block at the committed offset, feeds the running digest
// (or syncs), then moves the counters.
Status pf_write_block(PartialFile& p, crypto::ByteView plain, std::size_t frame_size, bool written) {
  using namespace detail_partial_file_write;
  if (auto opened = p.ensure_open(); !opened) return opened;
  errno = 0;
  if (!pf_seek(p.fd_, p.committed_offset_)) return pf_io("seek before write");
  // Written ahead at its own offset (BlockWriteAhead): only the digest and
  // the counters are left, unless the block's offset is not where the next
  // block goes (a reopened file's claimed lengths): then it is written here.
  if (written && p.committed_blocks_ * std::uint64_t{p.block_size_} != p.committed_offset_) written = false;
  // A large block is hashed into the running digest on another core while it
  // is written; the counters move only once both are done.
  std::future<void> hashed;
  if (!written && p.stream_digest_ && plain.size() >= kPfHashBeside) {
    hashed = std::async(std::launch::async, [&] { p.stream_digest_->update(plain); });
  }
  if (!written) {
    if (!pf_write_at(p.fd_, plain, p.committed_offset_)) {
      const int write_errno = errno;
      if (hashed.valid()) {
        hashed.wait();
        // The digest took a block the file did not: the next stream re-seeds
        // it from what the file holds.
        p.stream_digest_.reset();
      }
      errno = write_errno;
      return pf_io("write plaintext block");
    }
  }
  if (p.stream_digest_) {
    if (hashed.valid()) {
      hashed.wait();
    } else {
      p.stream_digest_->update(plain);
    }
  } else if (::fsync(p.fd_) != 0) {
    return pf_io("fsync plaintext block");
  }
  p.committed_offset_ += plain.size();
  p.committed_sealed_offset_ += frame_size;
  ++p.committed_blocks_;
  p.plaintext_lengths_.push_back(plain.size());
  p.sealed_lengths_.push_back(frame_size);
  return {};
}

namespace {

Status pf_check_length(const PartialFileSpec& spec, std::uint64_t index, std::size_t got) {
  const std::uint64_t want = block_length_at(spec.size, spec.block_size, index);
  if (got != want) {
    return fail(ErrorKind::VerificationFailed, fmt::format("block {} is {} bytes, expected {}", index, got, want));
  }
  return {};
}

}  // namespace

Status open_sealed_block(PartialFile& p, std::uint64_t index, crypto::ByteView frame, bool last) {
  if (auto done = pf_ordering(p, index)) return *done;
  auto plain = open_block_frame(
      {p.spec_.transfer_key.key(), p.spec_.session_id, p.spec_.file_id, index, last, p.spec_.block_hashes[index]},
      frame);
  if (!plain) return fail(plain.error());
  if (auto st = pf_check_length(p.spec_, index, plain->size()); !st) return st;
  return pf_write_block(p, *plain, frame.size(), false);
}

Result<crypto::ByteView> open_frame_in_place(const PartialFileSpec& spec, std::uint64_t index,
                                             std::span<std::uint8_t> frame) {
  const std::uint64_t n = spec.block_hashes.size();
  if (index >= n) return fail(ErrorKind::Protocol, fmt::format("block index {} out of range (total {})", index, n));
  auto plain = open_block_frame_in_place(
      {spec.transfer_key.key(), spec.session_id, spec.file_id, index, index + 1 == n, spec.block_hashes[index]}, frame);
  if (!plain) return fail(plain.error());
  if (auto st = pf_check_length(spec, index, plain->size()); !st) return fail(st.error());
  return plain;
}

Status commit_opened_block(PartialFile& p, std::uint64_t index, std::size_t frame_size,
                           const Result<crypto::ByteView>& opened, bool written_ahead) {
  if (auto done = pf_ordering(p, index)) return *done;
  if (!opened) return fail(opened.error());
  return pf_write_block(p, *opened, frame_size, written_ahead);
}

Result<BlockWriteAhead> BlockWriteAhead::of(PartialFile& p) {
  BlockWriteAhead w;
  w.committed_below_ = p.committed_blocks_;
  w.total_blocks_ = p.total_blocks();
  w.block_size_ = p.block_size_;
  // A complete file takes no block and may have left its path.
  if (p.complete()) return w;
  if (auto opened = p.ensure_open(); !opened) return std::unexpected(opened.error());
  w.plain_fd_ = ::fcntl(p.fd_, F_DUPFD_CLOEXEC, 0);
  if (w.plain_fd_ < 0) return pf_io("write plaintext block");
  return w;
}

BlockWriteAhead::BlockWriteAhead(BlockWriteAhead&& o) noexcept
    : plain_fd_(std::exchange(o.plain_fd_, -1)),
      committed_below_(o.committed_below_),
      total_blocks_(o.total_blocks_),
      block_size_(o.block_size_) {}

BlockWriteAhead::~BlockWriteAhead() {
  if (plain_fd_ >= 0) ::close(plain_fd_);
}

Status BlockWriteAhead::cut_back(std::uint64_t committed) {
  const std::uint64_t k = std::max(committed, committed_below_);
  if (k >= total_blocks_) return {};
  // Every committed block holds at most a block size, so the cut lies at or
  // past the committed offset; a file already shorter is left as it is.
  const auto at = static_cast<off_t>(k * std::uint64_t{block_size_});
  struct stat st{};
  if (::fstat(plain_fd_, &st) != 0) return pf_io("truncate after written-ahead blocks");
  if (st.st_size > at && ::ftruncate(plain_fd_, at) != 0) return pf_io("truncate after written-ahead blocks");
  return {};
}

bool BlockWriteAhead::takes(std::uint64_t index) const {
  return index >= committed_below_ && index < total_blocks_;
}

Status BlockWriteAhead::write(std::uint64_t index, crypto::ByteView plain) {
  if (!takes(index)) return {};
  if (!detail_partial_file_write::pf_write_at(plain_fd_, plain, index * std::uint64_t{block_size_})) {
    return pf_io("write plaintext block");
  }
  return {};
}

CommitResult commit_frames(PartialFile& p, std::uint64_t first_index, crypto::ByteView body) {
  CommitResult r;
  std::size_t pos = 0;
  std::uint64_t index = first_index;
  while (pos < body.size()) {
    if (body.size() - pos < kFrameHeaderSize) {
      r.outcome = CommitOutcome::TruncatedHeader;
      return r;
    }
    const std::uint64_t len = frame_length_at(body.subspan(pos, kFrameHeaderSize));
    if (len > body.size() - pos - kFrameHeaderSize) {
      r.outcome = CommitOutcome::TruncatedBody;
      return r;
    }
    const std::size_t end = pos + kFrameHeaderSize + static_cast<std::size_t>(len);
    const bool last = index + 1 == p.total_blocks();
    const std::uint64_t before = p.committed_blocks();
    auto st = open_sealed_block(p, index, body.subspan(pos, end - pos), last);
    if (!st) {
      if (st.error().kind == ErrorKind::VerificationFailed) {
        r.outcome = CommitOutcome::Refused;
        r.message = st.error().text;
      } else {
        r.outcome = CommitOutcome::Failed;
        r.message = format_qv_error(st.error());
      }
      r.error = std::move(st.error());
      return r;
    }
    if (p.committed_blocks() > before) r.snapshots.push_back(p.offsets());
    ++index;
    pos = end;
  }
  return r;
}

Status seed_stream_digest(PartialFile& p) {
  if (p.stream_digest_) return {};
  // Nothing is left to commit, and the file may have left its path: a
  // stream of it only finds every block committed.
  if (p.finalized_) return {};
  auto digest = std::make_unique<crypto::Sha256>();
  if (p.committed_offset_ > 0) {
    if (auto opened = p.ensure_open(); !opened) return opened;
    if (!pf_seek(p.fd_, 0)) return pf_io("seek for stream digest seed");
    std::vector<std::uint8_t> buf(kPfHashChunk);
    std::uint64_t done = 0;
    while (done < p.committed_offset_) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kPfHashChunk, p.committed_offset_ - done));
      if (!pf_pread_exact(p.fd_, buf.data(), n, done)) return pf_io("read prefix for stream digest");
      digest->update(crypto::ByteView(buf.data(), n));
      done += n;
    }
    if (!pf_seek(p.fd_, p.committed_offset_)) return pf_io("seek after stream digest seed");
  }
  p.stream_digest_ = std::move(digest);
  return {};
}

Status finalize_block_stream(PartialFile& p, FinalizeSync sync) {
  const bool sync_now = sync == FinalizeSync::Now;
  if (p.committed_blocks_ < p.total_blocks()) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("finalize before all blocks committed ({}/{})", p.committed_blocks_, p.total_blocks()));
  }
  if (auto opened = p.ensure_open(); !opened) {
    // A file finalized before is only read back by its path again, as it
    // always was: a file that has left the path fails that read.
    if (p.finalized_) return pf_io("open partial file for finalize");
    return opened;
  }
  crypto::Sha256Digest got{};
  // Both modes cut stale bytes an older, longer file left past the data, so
  // they can never fail a good transfer.
  if (p.stream_digest_) {
    if (::ftruncate(p.fd_, static_cast<off_t>(p.committed_offset_)) != 0) return pf_io("truncate at stream finalize");
    if (sync_now && ::fsync(p.fd_) != 0) return pf_io("fsync at stream finalize");
    got = p.stream_digest_->finish();
    p.stream_digest_->reset();
    // finish() consumed the running state: re-seed on a later finalize.
    p.stream_digest_.reset();
  } else {
    if (::ftruncate(p.fd_, static_cast<off_t>(p.committed_offset_)) != 0) return pf_io("truncate at finalize");
    if (sync_now && ::fsync(p.fd_) != 0) return pf_io("fsync at finalize");
    int fd = ::open(p.spec_.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return pf_io("open partial file for finalize");
    crypto::Sha256 h;
    std::vector<std::uint8_t> buf(kPfHashChunk);
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        auto e = pf_io("read for full-file hash");
        ::close(fd);
        return e;
      }
      if (n == 0) break;
      h.update(crypto::ByteView(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    got = h.finish();
  }
  if (got != p.spec_.sha256) return fail(ErrorKind::VerificationFailed, "sha256-mismatch");
  p.close_fd();
  p.finalized_ = true;
  return {};
}

Status check_resume_offset(const std::vector<std::uint64_t>& sealed_lengths, std::uint64_t offset) {
  std::uint64_t sum = 0;
  if (offset == 0) return {};
  for (auto s : sealed_lengths) {
    sum += s;
    if (sum == offset) return {};
    if (sum > offset) break;
  }
  return fail(ErrorKind::InvalidArgument, fmt::format("resume offset {} is not on a sealed-frame boundary", offset));
}

std::optional<std::uint64_t> accept_resume_offset(const PartialFile& p, std::uint64_t offset) {
  if (!check_resume_offset(p.sealed_lengths(), offset)) return std::nullopt;
  if (offset != 0 && offset != p.committed_sealed_offset()) return std::nullopt;
  return offset == 0 ? 0 : p.committed_blocks();
}

Result<std::uint64_t> rehash_committed_blocks(PartialFile& p) {
  p.stream_digest_.reset();
  if (auto opened = p.ensure_open(); !opened) return std::unexpected(opened.error());
  if (!pf_seek(p.fd_, 0)) return pf_io("seek to start for re-hash");
  const std::uint64_t k = p.committed_blocks_;
  std::vector<std::uint8_t> buf;
  std::uint64_t at = 0;
  for (std::uint64_t i = 0; i < k; ++i) {
    const auto len = static_cast<std::size_t>(p.plaintext_lengths_[i]);
    buf.resize(len);
    if (!pf_pread_exact(p.fd_, buf.data(), len, at)) {
      return fail(ErrorKind::Io, fmt::format("read block {} for re-hash: {}", i, pf_err()));
    }
    if (crypto::sha256_digest(buf) != p.spec_.block_hashes[i]) {
      if (i == 0) return fail(ErrorKind::VerificationFailed, "prefix re-hash failed at block 0 (partial file corrupt)");
      p.committed_blocks_ = i;
      p.plaintext_lengths_.resize(i);
      p.sealed_lengths_.resize(i);
      p.committed_offset_ = std::accumulate(p.plaintext_lengths_.begin(), p.plaintext_lengths_.end(), std::uint64_t{0});
      p.committed_sealed_offset_ = std::accumulate(p.sealed_lengths_.begin(), p.sealed_lengths_.end(), std::uint64_t{0});
      if (!pf_seek(p.fd_, p.committed_offset_)) return pf_io("seek after rollback");
      return k - i;
    }
    at += len;
  }
  if (!pf_seek(p.fd_, p.committed_offset_)) return pf_io("seek after re-hash");
  return 0;
}

}  // namespace qv::transfer
