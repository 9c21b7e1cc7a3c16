// One running program per user: the first instance listens on a Unix socket in
// the user's runtime folder; a later launch hands it its arguments and working
// folder and ends. Only a peer of the same user is heard.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/instance_message.h"

namespace qv::desktop {

// "$XDG_RUNTIME_DIR/quorvane/instance.sock", else "/tmp/quorvane-<uid>/instance.sock".
std::string instance_socket_path();

enum class InstanceRole { Primary, Forwarded };

class SingleInstance {
 public:
  // Forwards `launch` to a running instance (Forwarded), or becomes the one that
  // listens (Primary). Failing to listen is logged and still gives Primary.
  static std::pair<InstanceRole, std::unique_ptr<SingleInstance>> acquire(const ForwardedLaunch& launch);
  ~SingleInstance();

  // Starts serving on the GLib main loop: each forwarded launch calls `fn` there.
  void serve(std::function<void(const ForwardedLaunch&)> fn);

 private:
  SingleInstance(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  unsigned source_ = 0;
  std::string path_;
  std::function<void(const ForwardedLaunch&)> fn_;
};

}  // namespace qv::desktop
