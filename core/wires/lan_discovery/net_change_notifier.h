// Local network changes (links going up or down, IPv4 addresses added or
// removed), read from rtnetlink. Every change bumps a version; subscribers are
// called on the watcher's thread ("qv-netwatch"), with no lock held, after the
// bump. One per process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qv::lan {

class NetChangeNotifier {
 public:
  using Callback = std::function<void(std::uint64_t version)>;

  virtual ~NetChangeNotifier() = default;
  // The number of changes seen so far.
  virtual std::uint64_t version() const = 0;
  // Calls `cb` after every later change until the returned handle is dropped.
  // Dropping the handle waits for a call already running on another thread.
  virtual std::shared_ptr<void> subscribe(Callback cb) = 0;
  // Whether the notifier still reports changes (false once its socket failed).
  virtual bool open() const = 0;
};

// The process-wide netlink watcher, started on first use. When netlink cannot
// be opened it reports no changes and open() is false.
std::shared_ptr<NetChangeNotifier> net_change_notifier();

// A notifier a test bumps by hand.
class ManualNetChangeNotifier final : public NetChangeNotifier {
 public:
  ManualNetChangeNotifier();
  ~ManualNetChangeNotifier() override;
  std::uint64_t version() const override;
  std::shared_ptr<void> subscribe(Callback cb) override;
  bool open() const override { return true; }
  // Bumps the version and calls the subscribers on the calling thread.
  void bump();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qv::lan
