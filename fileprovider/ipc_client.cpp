/*
 * Carries requests to the desktop program over a Unix stream socket and feeds the replies to the
 * QVProto parsers. connect() yields a client with its time-outs set; list() and fetch() write the
 * whole request, then lend readExactly to the parser as its source of bytes. The read buffer has
 * no lock, so one thread at a time may run a request, while cancel() can come from another.
 */
#include "fileprovider/ipc_client.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/platform/posix/errno_text.h"
#include "desktop/clipboard/fpipc/fp_places.h"

namespace qv::fileprovider {
namespace {

FpClientError unreachable(std::string text) { return {FpClientError::Kind::unreachable, std::move(text)}; }

// Splits the time for the socket option: 1500 ms become 1 s and 500000 us. A zero time means no
// limit to the kernel.
void set_timeout(int fd, int opt, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

FpClientResult<std::unique_ptr<IPCClient>> IPCClient::connect(const std::string& socket_path,
                                                             const desktop::fpipc::FileProviderTimings& timings) {
  if (socket_path.empty()) return std::unexpected(unreachable("quorvane is not installed correctly (no app group)"));
  // Has to come before the copy into sun_path, which goes by the path's own length.
  if (auto ok = desktop::fpipc::check_fp_socket_path(socket_path); !ok) return std::unexpected(unreachable(ok.error()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(unreachable(fmt::format("could not open a socket ({})", platform::errno_text(errno))));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may overwrite errno before the message is made.
    const int err = errno;
    ::close(fd);
    return std::unexpected(unreachable(fmt::format("quorvane is not running ({})", platform::errno_text(err))));
  }
  set_timeout(fd, SO_RCVTIMEO, timings.client_receive);
  set_timeout(fd, SO_SNDTIMEO, timings.client_send);
  return std::unique_ptr<IPCClient>(new IPCClient(fd));
}

IPCClient::~IPCClient() {
  std::lock_guard lk(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void IPCClient::cancel() {
  std::lock_guard lk(mu_);
  // Closing here would free the number while another thread still reads or writes with it, and the
  // kernel could give it to a different file.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

FpClientResult<void> IPCClient::send(const std::string& request) {
  std::size_t done = 0;
  while (done < request.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // process. The kernel may take only part of the request, hence the loop.
    const ssize_t n = ::send(fd_, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      return std::unexpected(unreachable(fmt::format("quorvane stopped listening ({})", platform::errno_text(errno))));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

FpClientResult<void> IPCClient::readExactly(char* buf, std::size_t n) {
  constexpr std::size_t kInBuffer = 64 << 10;
  // Reads of this much or more go straight into the caller's memory: a frame's
  // data, and the rest of it after a short read, which through the buffer
  // would be copied twice. Smaller ones (heads, names) share a buffered read.
  constexpr std::size_t kDirectFrom = 4096;
  // What a read straight into the caller's memory may also take into the
  // buffer: enough for the next frame's head, little enough that hardly any
  // of the next frame's data is copied twice.
  constexpr std::size_t kDirectTail = 512;
  std::size_t got = 0;
  while (got < n) {
    // Bytes left from an earlier read come first in the stream, so they are used up before the
    // socket is read again; the buffer is then free to be overwritten.
    if (in_pos_ < in_len_) {
      const std::size_t take = std::min(n - got, in_len_ - in_pos_);
      std::memcpy(buf + got, in_.data() + in_pos_, take);
      in_pos_ += take;
      got += take;
      continue;
    }
    if (in_.empty()) in_.resize(kInBuffer);
    const std::size_t want = n - got;
    const bool direct = want >= kDirectFrom;
    // With 10000 bytes wanted, a read of 10200 fills the request and leaves 200 in the buffer. A
    // read of 6000 leaves 4000 to get, which is below kDirectFrom and so goes through the buffer.
    iovec iov[2] = {{buf + got, want}, {in_.data(), kDirectTail}};
    if (!direct) iov[0] = {in_.data(), in_.size()};
    const ssize_t r = ::readv(fd_, iov, direct ? 2 : 1);
    if (r < 0 && errno == EINTR) continue;
    // An end of stream, a receive time-out and a cancel all end here, and `buf` may then be partly
    // filled.
    if (r <= 0) return std::unexpected(proto_error(FpClientError::Kind::truncated));
    const auto count = static_cast<std::size_t>(r);
    if (!direct) {
      in_pos_ = 0;
      in_len_ = count;
    } else if (count > want) {
      got += want;
      in_pos_ = 0;
      in_len_ = count - want;
    } else {
      got += count;
    }
  }
  return {};
}

FpClientResult<std::vector<QVClipEntry>> IPCClient::list() {
  if (auto s = send(QVProto::listRequest()); !s) return std::unexpected(s.error());
  return QVProto::readList([this](char* buf, std::size_t n) { return readExactly(buf, n); });
}

FpClientResult<void> IPCClient::fetch(const std::string& id, std::uint64_t offset, std::uint64_t length,
                                      const QVProto::Consumer& consume, const QVProto::Room& room) {
  if (auto s = send(QVProto::fetchRequest(id, offset, length)); !s) return std::unexpected(s.error());
  return QVProto::drainFetch([this](char* buf, std::size_t n) { return readExactly(buf, n); }, consume, room);
}

}  // namespace qv::fileprovider
