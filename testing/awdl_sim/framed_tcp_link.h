// The simulated AWDL platform's peer link: one TCP connection carrying the
// core's lane frames with their own 4-byte length in front (1..=65,543 after
// it), handed to the core as a PlatformStream.
//
// Unlike the macOS adapter, which queues a send and returns and drops the link
// when the core's 256-frame queue is full, a send here waits while 256 KiB are
// queued ahead of the socket (whose buffer the kernel sizes), and the reader
// waits for room in the core's queue: back-pressure reaches the peer instead
// of losing the link under load. "the core dropped a frame" is left for a
// closed queue. Queued frames go out many to a system call, and inbound bytes
// are read as they come and cut into frames, so a busy link costs few system
// calls and no thread hand-over per frame.
//
// The link runs on the io_context it was made on; the core may call the sink
// from any executor. Tests and test hosts only.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/platform/watch.h"
#include "core/ports/transports/platform_stream.h"

namespace qv::testing::awdl_sim {

class FramedTcpLink final : public ports::PlatformStreamSink, public std::enable_shared_from_this<FramedTcpLink> {
 public:
  // Called once, on the link's executor, when the link goes down.
  using DownHandler = std::function<void(const std::string& reason)>;

  // Starts reading `socket` (connected); frames land in stream().
  static std::shared_ptr<FramedTcpLink> start(boost::asio::ip::tcp::socket socket, DownHandler on_down = {});

  explicit FramedTcpLink(boost::asio::ip::tcp::socket socket, DownHandler on_down);
  ~FramedTcpLink() override;

  // The stream the core reads; the link holds it only while it is up (the
  // stream holds the link as its sink).
  std::shared_ptr<ports::PlatformStream> stream() const;
  bool up() const { return up_.load(); }

  // Queues the frame for the socket, waiting while the queue is full.
  // Transport "peer-wifi awdl: the link is gone" once the link is down.
  boost::asio::awaitable<Status> send(ports::PlatformFrame frame) override;
  // The core let go: the link goes down with "closed by the core".
  void close() override;
  // Takes the link down with `reason` (from any thread).
  void down(std::string reason);

 private:
  boost::asio::awaitable<void> read_frames();
  // Writes what is queued until the queue is empty (one at a time).
  static boost::asio::awaitable<void> drain(std::shared_ptr<FramedTcpLink> self);
  void down_here(std::string reason);

  boost::asio::ip::tcp::socket socket_;
  DownHandler on_down_;
  mutable std::mutex stream_mu_;
  std::shared_ptr<ports::PlatformStream> stream_;
  std::atomic<bool> up_{true};
  std::mutex out_mu_;  // the outbound queue, its size and whether drain runs
  std::deque<ports::PlatformFrame> out_;
  std::size_t out_bytes_ = 0;
  bool draining_ = false;
  std::atomic<std::uint64_t> room_made_{0};
  platform::Watch<std::uint64_t> room_{0};  // published when queued bytes went out
};

}  // namespace qv::testing::awdl_sim
