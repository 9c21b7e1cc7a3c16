/*
 * Turns kernel link and IPv4 address events into a growing version number and calls to
 * subscribers. The watcher thread reads netlink messages and calls bump(), which raises the
 * version and then runs the callbacks on that same thread. The manual notifier uses the same
 * subscriber table but is bumped by its owner. If netlink cannot be opened, subscribing still
 * works, but the version stays at 0 and open() is false.
 */
#include "core/wires/lan_discovery/net_change_notifier.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/wires/lan_discovery/lan_discovery_names.h"

namespace qv::lan {

// Named, not anonymous: the manual notifier's state, a member of a public
// class, derives from it.
namespace detail_net_change_notifier {

// Subscribers and the version, shared by the netlink watcher and the manual
// notifier. A call runs under `call_mu` so that dropping a subscription waits
// for a call in flight; the table lock is never held while calling.
struct NetChangeSubscribers {
  std::atomic<std::uint64_t> version{0};
  // Guards next_id and subs. Where both locks are needed, call_mu is taken first.
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<NetChangeNotifier::Callback>> subs;
  // Recursive so that a callback can drop its own subscription on the thread that is running it
  // without deadlocking.
  std::recursive_mutex call_mu;

  // self must own this same object; it is used to make the weak reference held by the returned
  // handle.
  std::shared_ptr<void> add(std::shared_ptr<NetChangeSubscribers> self, NetChangeNotifier::Callback cb) {
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
      subs.emplace(id, std::make_shared<NetChangeNotifier::Callback>(std::move(cb)));
    }
    std::weak_ptr<NetChangeSubscribers> weak = self;
    // The handle points at nothing; its deleter does the work and runs when the last copy is
    // released. The weak reference lets a handle outlive the notifier, in which case there is
    // nothing to erase.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard call(s->call_mu);
      std::lock_guard lock(s->mu);
      s->subs.erase(id);
    });
  }

  void bump() {
    // Raised before the callbacks run, so one that reads version() sees at least the number it was
    // given.
    const std::uint64_t v = version.fetch_add(1) + 1;
    std::lock_guard call(call_mu);
    std::vector<std::shared_ptr<NetChangeNotifier::Callback>> now;
    {
      std::lock_guard lock(mu);
      // Copying the pointers lets callbacks add or drop subscriptions without disturbing the loop,
      // and keeps a callback alive while it erases its own entry.
      for (auto& [id, cb] : subs) now.push_back(cb);
    }
    for (auto& cb : now) (*cb)(v);
  }
};

class NetlinkChangeNotifier final : public NetChangeNotifier {
 public:
  NetlinkChangeNotifier() : subs_(std::make_shared<NetChangeSubscribers>()) {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ >= 0) {
      sockaddr_nl sa{};
      sa.nl_family = AF_NETLINK;
      sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    }
    if (fd_ < 0) {
      log::warn(kLanWireLogTarget, "network-change watcher unavailable: netlink refused");
      return;
    }
    // Set before the thread starts; otherwise a false written by run() on an early failure could
    // be overwritten.
    open_ = true;
    // Lives for the process: the notifier is never destroyed.
    PlainThread::start("qv-netwatch", [this] { run(); }).detach();
  }

  std::uint64_t version() const override { return subs_->version.load(); }
  std::shared_ptr<void> subscribe(Callback cb) override { return subs_->add(subs_, std::move(cb)); }
  bool open() const override { return open_.load(); }

 private:
  void run() {
    std::vector<char> buf(16384);
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {  // overrun: something changed
          subs_->bump();
          continue;
        }
        // Any other error ends the thread for good. Subscriptions stay registered, but no further
        // changes are reported, and open() shows this.
        open_ = false;
        return;
      }
      // One read may hold several messages. They are folded into a single bump, so the version
      // counts batches of changes, not single events.
      bool changed = false;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, static_cast<unsigned>(n));
           h = NLMSG_NEXT(h, n)) {
        switch (h->nlmsg_type) {
          case RTM_NEWLINK:
          case RTM_DELLINK:
          case RTM_NEWADDR:
          case RTM_DELADDR:
            changed = true;
            break;
          default:
            break;
        }
      }
      if (changed) subs_->bump();
    }
  }

  std::shared_ptr<NetChangeSubscribers> subs_;
  int fd_ = -1;
  std::atomic<bool> open_{false};
};

}  // namespace detail_net_change_notifier

// The first call creates the watcher; later callers share it, and the static initialisation makes
// concurrent first calls safe.
std::shared_ptr<NetChangeNotifier> net_change_notifier() {
  static std::shared_ptr<NetChangeNotifier> n = std::make_shared<detail_net_change_notifier::NetlinkChangeNotifier>();
  return n;
}

struct ManualNetChangeNotifier::State : detail_net_change_notifier::NetChangeSubscribers {};

ManualNetChangeNotifier::ManualNetChangeNotifier() : state_(std::make_shared<State>()) {}
ManualNetChangeNotifier::~ManualNetChangeNotifier() = default;
std::uint64_t ManualNetChangeNotifier::version() const { return state_->version.load(); }
std::shared_ptr<void> ManualNetChangeNotifier::subscribe(Callback cb) {
  // The cast pointer shares ownership with state_, so the handle's weak reference expires together
  // with the notifier's state.
  return state_->add(std::static_pointer_cast<detail_net_change_notifier::NetChangeSubscribers>(state_), std::move(cb));
}
// Callbacks run on the calling thread and have finished when this returns.
void ManualNetChangeNotifier::bump() { state_->bump(); }

}  // namespace qv::lan
