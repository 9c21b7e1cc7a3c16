#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <system_error>

#include "core/identity/files/identity_file_format.h"
#include "core/identity/files/identity_file_io_internal.h"

namespace qv::identity::files {
namespace {

QvError io(std::string_view pattern, int err) {
  return QvError(ErrorKind::Io, fmt::format(fmt::runtime(pattern), errno_text(err)));
}

// Closes on scope exit unless released.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; errno of a failed close, else 0.
  int close_now() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};


}  // namespace

int write_all(int fd, crypto::ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

int sync_folder(const std::filesystem::path& folder) {
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  if (::fsync(dir.get()) != 0) return errno;
  return dir.close_now();
}

Status replace_file(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes,
                    const WriteTexts& texts) {
  const std::filesystem::path target = folder / name;
  const std::filesystem::path temp = folder / fmt::format("{}{}{}", name, kTempInfix, ::getpid());

  // A temporary file left by an earlier crash (or a failed write) goes first,
  // so the exclusive create below always starts from nothing.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return std::unexpected(io(texts.create, errno));
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return std::unexpected(io(texts.create, errno));

  if (int err = write_all(fd.get(), bytes)) return std::unexpected(io(texts.write, err));
  if (::fsync(fd.get()) != 0) return std::unexpected(io(texts.fsync, errno));
  if (int err = fd.close_now()) return std::unexpected(io(texts.write, err));

  if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(io(texts.rename, errno));
  // Without this the rename itself may not survive a power loss.
  if (int err = sync_folder(folder)) return std::unexpected(io(texts.sync_dir, err));
  return {};
}

}  // namespace qv::identity::files
