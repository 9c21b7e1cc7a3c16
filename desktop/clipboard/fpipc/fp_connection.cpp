#include "desktop/clipboard/fpipc/fp_connection.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/obs/log.h"
#include "core/platform/posix/errno_text.h"
#include "desktop/clipboard/fpipc/chunk_pipeline.h"
#include "desktop/clipboard/fpipc/fp_server_wire.h"

namespace qv::desktop::fpipc {
namespace {

constexpr std::string_view kLog = "quorvane_desktop::clipboard::fpipc";

void set_timeout(int fd, int opt, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Writes whole buffers; a FETCH's keep-alive writes between the data frames
// from a thread of its own, so every write takes the lock.
class FrameWriter {
 public:
  FrameWriter(int fd, const Clock& clock) : fd_(fd), clock_(clock), last_ms_(clock.mono_ms()) {}

  bool write(std::string_view a, std::string_view b = {}) {
    std::lock_guard lk(mu_);
    if (failed_) return false;
    // Stamped before the bytes leave: once the peer has them, the quiet time runs from here.
    last_ms_ = clock_.mono_ms();
    iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
    int n_iov = b.empty() ? 1 : 2;
    iovec* at = iov;
    while (n_iov > 0) {
      msghdr msg{};
      msg.msg_iov = at;
      msg.msg_iovlen = static_cast<std::size_t>(n_iov);
      const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed_ = true;
        return false;
      }
      auto left = static_cast<std::size_t>(n);
      while (n_iov > 0 && left >= at->iov_len) {
        left -= at->iov_len;
        ++at;
        --n_iov;
      }
      if (n_iov > 0) {
        at->iov_base = static_cast<char*>(at->iov_base) + left;
        at->iov_len -= left;
      }
    }
    return true;
  }

  // An empty data frame when nothing was written for `quiet_ms`.
  void keep_alive_if_quiet(std::uint64_t quiet_ms) {
    {
      std::lock_guard lk(mu_);
      if (clock_.mono_ms() - last_ms_ < quiet_ms) return;
    }
    write(fp_data_frame_head(0));
  }

 private:
  int fd_;
  const Clock& clock_;
  std::mutex mu_;
  bool failed_ = false;
  std::uint64_t last_ms_;
};

// Sends empty data frames while the stream waits for bytes that are slow to come.
class KeepAlive {
 public:
  KeepAlive(FrameWriter& w, std::uint64_t quiet_ms) : thread_([this, &w, quiet_ms] {
    std::unique_lock lk(mu_);
    while (!stop_) {
      cv_.wait_for(lk, std::chrono::milliseconds(std::min<std::uint64_t>(quiet_ms, 100)));
      if (stop_) break;
      lk.unlock();
      w.keep_alive_if_quiet(quiet_ms);
      lk.lock();
    }
  }) {}
  ~KeepAlive() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

FpResult<void> read_exactly(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(qv::platform::errno_text(errno));
    if (r == 0) return std::unexpected(std::string("the request ended early"));
    got += static_cast<std::size_t>(r);
  }
  return {};
}

void report(const FpConnectionContext& ctx, FpFetchProgress p) {
  if (ctx.progress) ctx.progress(p);
}

void serve_fetch(int fd, const FpConnectionContext& ctx, const FpRequest& req) {
  qv::log::info(kLog, fmt::format("file provider fetch {} at {} len {}", req.id, req.offset, req.length));
  std::string name = req.id;
  std::uint64_t size = 0;
  if (auto list = ctx.source->fp_source_list()) {
    for (const auto& e : *list) {
      if (e.id == req.id) {
        name = e.name;
        size = e.size;
        break;
      }
    }
  }
  auto failed = [&](const std::string& message) {
    report(ctx, {FpFetchProgress::Phase::Failed, 0, 0, req.id, name, message});
  };
  if (req.offset == 0) report(ctx, {FpFetchProgress::Phase::Started, size, 0, req.id, name, {}});
  auto started = ctx.latch->start(req.id, [&] { return ctx.source->fp_source_start(req.id); });
  FrameWriter out(fd, *ctx.clock);
  if (!started) {
    qv::log::warn(kLog, fmt::format("file provider fetch {} could not start: {}", req.id, started.error()));
    failed(started.error());
    out.write(fp_error_reply(started.error()));
    return;
  }
  auto stream = ctx.source->fp_source_open(req.id, req.offset);
  if (!stream) {
    failed(stream.error());
    out.write(fp_error_reply(stream.error()));
    return;
  }
  if (!out.write(kFpOkHeader)) return;
  KeepAlive keep_alive(out, ctx.timings.keep_alive_ms);
  // The next chunk is read from the source while this one goes out.
  ChunkPipeline frames(
      [&out](std::string_view chunk) -> std::expected<void, std::string> {
        if (!out.write(fp_data_frame_head(static_cast<std::uint32_t>(chunk.size())), chunk)) {
          return std::unexpected(std::string("the client left"));
        }
        return {};
      },
      2);
  const bool unlimited = req.length == 0;
  std::uint64_t wanted = req.length;
  std::uint64_t sent = 0;
  std::uint64_t last_report = ctx.clock->mono_ms();
  auto abandoned = [&] { qv::log::info(kLog, fmt::format("file provider fetch {} abandoned after {} bytes", req.id, sent)); };
  // Every frame taken has gone out before the end frame; a client that left gets none.
  auto end_with = [&](std::string_view last) {
    if (!frames.finish()) {
      abandoned();
      return false;
    }
    out.write(last);
    return true;
  };
  for (;;) {
    const std::size_t ask = unlimited ? kFpChunkBytes : static_cast<std::size_t>(std::min<std::uint64_t>(wanted, kFpChunkBytes));
    auto room = frames.room(ask);
    if (!room) {
      abandoned();
      return;
    }
    auto n = (*stream)->fp_stream_read(*room, ask);
    if (!n) {
      qv::log::warn(kLog, fmt::format("file provider fetch {} failed after {} bytes: {}", req.id, sent, n.error()));
      failed(n.error());
      end_with(fp_error_frame(n.error()));
      return;
    }
    if (*n == 0) {
      if (!end_with(kFpEndFrame)) return;
      qv::log::info(kLog, fmt::format("file provider fetch {} complete, {} bytes from {}", req.id, sent, req.offset));
      report(ctx, {FpFetchProgress::Phase::Done, size, req.offset + sent, req.id, name, {}});
      return;
    }
    const std::size_t count = std::min(*n, ask);
    if (!frames.put(std::string_view(*room, count))) {
      abandoned();
      return;
    }
    sent += count;
    const std::uint64_t before = wanted;
    if (!unlimited) wanted -= std::min<std::uint64_t>(wanted, count);
    const std::uint64_t now = ctx.clock->mono_ms();
    if (now - last_report >= ctx.timings.progress_ms) {
      report(ctx, {FpFetchProgress::Phase::Progress, size, req.offset + sent, req.id, name, {}});
      last_report = now;
    }
    if (!unlimited && count >= before) {
      if (!end_with(kFpEndFrame)) return;
      qv::log::info(kLog, fmt::format("file provider fetch {} served {} bytes from {}", req.id, sent, req.offset));
      const auto phase = req.offset + sent < size ? FpFetchProgress::Phase::Progress : FpFetchProgress::Phase::Done;
      report(ctx, {phase, size, req.offset + sent, req.id, name, {}});
      return;
    }
  }
}

}  // namespace

void serve_fp_connection(int fd, const FpConnectionContext& ctx) {
  set_timeout(fd, SO_RCVTIMEO, ctx.timings.server_receive);
  set_timeout(fd, SO_SNDTIMEO, ctx.timings.server_send);
  auto send_error = [fd, &ctx](const std::string& message) {
    FrameWriter(fd, *ctx.clock).write(fp_error_reply(message));
  };
  if (ctx.check_caller) {
    if (auto ok = ctx.check_caller(fd); !ok) {
      qv::log::warn(kLog, fmt::format("file provider caller refused: {}", ok.error()));
      send_error(ok.error());
      ::close(fd);
      return;
    }
  }
  auto req = read_fp_request([fd](char* buf, std::size_t n) { return read_exactly(fd, buf, n); });
  if (!req) {
    qv::log::warn(kLog, fmt::format("file provider request refused: {}", req.error()));
    send_error(req.error());
  } else if (req->op == FpRequest::Op::List) {
    auto list = ctx.source->fp_source_list();
    if (!list) {
      send_error(list.error());
    } else {
      FrameWriter(fd, *ctx.clock).write(fp_list_reply(fp_servable_entries(*list)));
    }
  } else {
    serve_fetch(fd, ctx, *req);
  }
  ::close(fd);
}

}  // namespace qv::desktop::fpipc
