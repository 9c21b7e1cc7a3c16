// A file descriptor that closes itself, and the write loop every file writer
// of the core shares. Blocking; any thread.
#pragma once
#include <cstdint>
#include <span>

namespace qv::platform {

// Owns `fd` (a negative value owns nothing) and closes it on scope exit.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { close_now(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  // Closes now and reports close's own error (0 when none, or when nothing
  // was open): a write can still fail at close on some file systems.
  int close_now();

 private:
  int fd_;
};

// Writes all of `bytes`, retrying short writes and interruptions; 0 or the
// errno of the failing write.
int write_all(int fd, std::span<const std::uint8_t> bytes);

}  // namespace qv::platform
