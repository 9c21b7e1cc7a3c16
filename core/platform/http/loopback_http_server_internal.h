// Tests only: a plain HTTP/1.1 server on 127.0.0.1 that answers each request
// with bytes the test scripts, byte for byte (bad lengths, broken bodies and
// silence included), and records what it was sent. One connection at a time,
// one request per connection.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/platform/http/http_client.h"

namespace qv::platform::testing {

// One request as it was read off the socket: headers in order of arrival, and a body of exactly
// Content-Length bytes.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;

  std::string header(std::string_view name) const {
    auto v = find_http_header(headers, name);
    return v ? std::string(*v) : std::string("<none>");
  }
};

// A complete reply that closes its connection.
inline std::string canned_reply(int status, std::string_view body, std::string_view extra_headers = "") {
  // `extra_headers` lands right before the blank line, so each header in it must bring its own
  // line end, as in "A: b\r\n".
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

// The constructor opens the listening socket and starts one thread, which runs serve until the
// destructor signals it through a pipe. `reply_` runs on that thread, so whatever it captures must
// outlive the server and be guarded if the test touches it meanwhile.
class LoopbackHttpServer {
 public:
  using Reply = std::function<std::string(const SeenRequest&)>;
  // Hold: after writing the reply, keep the connection open until the server
  // goes away (a reply that never ends).
  enum class After { Close, Hold };

  explicit LoopbackHttpServer(Reply reply, After after = After::Close) : reply_(std::move(reply)), after_(after) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // The address was bound with port 0, which lets the kernel choose a free port; getsockname
    // reads the choice back. Listening has already begun here, so a client may connect as soon as
    // the constructor returns.
    port_ = ntohs(addr.sin_port);
    if (::pipe(stop_) != 0) stop_[0] = stop_[1] = -1;
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackHttpServer() {
    // The byte wakes the thread from whichever poll it waits in. The join has to come before the
    // closes, since the thread uses these descriptors and appends to `held_`.
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }

  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  // Returns a copy, because the server thread may append while the test looks at the result.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Waits for `fd` to be readable; false once the server is stopping.
  bool wait_readable(int fd) {
    // The stop byte is never read out of the pipe, so it stays visible to later polls. Stopping
    // wins when both descriptors are ready.
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    // A poll broken off by a signal returns -1 and is simply repeated.
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void serve() {
    while (wait_readable(listen_fd_)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      SeenRequest req;
      if (!read_request(fd, req)) {
        ::close(fd);
        continue;
      }
      {
        // Recorded before the reply is made, so a client that has its answer will find the request
        // in seen(). The lock is released before `reply_` runs, so the callback may call seen()
        // itself.
        std::lock_guard lock(mu_);
        seen_.push_back(req);
      }
      const std::string out = reply_(req);
      std::size_t off = 0;
      while (off < out.size()) {
        // send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a client that
        // hung up into an error return instead of a SIGPIPE that would end the process.
        const ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      if (after_ == After::Hold) {
        held_.push_back(fd);
      } else {
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
      }
    }
  }

  bool read_request(int fd, SeenRequest& req) {
    std::string data;
    std::size_t head_end = std::string::npos;
    std::size_t body_len = 0;
    for (;;) {
      if (head_end == std::string::npos) {
        // Searched again after each read until the blank line turns up, then the head is parsed
        // once. Without a Content-Length the body counts as empty.
        head_end = data.find("\r\n\r\n");
        if (head_end != std::string::npos) {
          parse_head(std::string_view(data).substr(0, head_end), req);
          const std::string cl = req.header("Content-Length");
          body_len = cl == "<none>" ? 0 : std::stoul(cl);
        }
      }
      // With the blank line at offset 40 and a length of 5, the request is complete at 40 + 4 + 5
      // = 49 bytes.
      if (head_end != std::string::npos && data.size() >= head_end + 4 + body_len) {
        req.body = data.substr(head_end + 4, body_len);
        return true;
      }
      // A stop or a closed connection in mid-request drops it, so `seen_` holds complete requests
      // only.
      if (!wait_readable(fd)) return false;
      char buf[16384];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
  }

  static void parse_head(std::string_view head, SeenRequest& req) {
    std::size_t pos = head.find("\r\n");
    const std::string_view line = head.substr(0, pos);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the
    // two-character target "/a".
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    req.method = std::string(line.substr(0, sp1));
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (pos != std::string_view::npos) {
      const std::size_t start = pos + 2;
      pos = head.find("\r\n", start);
      const std::string_view h = head.substr(start, pos == std::string_view::npos ? head.npos : pos - start);
      const auto colon = h.find(':');
      // `pos` has already moved to the next line end, so skipping a line without a colon still
      // makes progress.
      if (colon == std::string_view::npos) continue;
      std::string_view value = h.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.push_back({std::string(h.substr(0, colon)), std::string(value)});
    }
  }

  Reply reply_;
  After after_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::vector<int> held_;
  // Guards `seen_` alone; `held_` belongs to the server thread until the join.
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::thread thread_;
};

}  // namespace qv::platform::testing
