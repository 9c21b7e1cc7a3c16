// One running program per user: the first instance listens on a Unix socket in
// the user's runtime folder; a later launch hands it its arguments and working
// folder and ends. Only a peer of the same user is heard, and a launch speaks
// only to a program of its own user behind a folder only that user can reach.
//
// A launch never takes the socket of a program that is running: only a socket
// nobody listens on (connection refused) is removed and listened on again, and
// launches that find none take turns on a lock file beside it, so two at once
// end as one program and one hand-off. A hand-off the running program does not
// take (too large, refused, no answer in time) ends the launch with its reason.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "desktop/app/instance_message.h"

namespace qv::desktop {

// "$XDG_RUNTIME_DIR/quorvane/instance.sock", else "/tmp/quorvane-<uid>/instance.sock".
std::string instance_socket_path();

// Primary: no program of this user is running; this one runs (and listens,
// when it could). Forwarded: the running program took the launch. Refused: a
// program is running but did not take the launch; this one must not run.
enum class InstanceRole { Primary, Forwarded, Refused };

class SingleInstance;

struct InstanceClaim {
  InstanceRole role = InstanceRole::Primary;
  // Primary only, and only when listening worked.
  std::unique_ptr<SingleInstance> instance;
  // Refused: why, for the launch's error line.
  std::string why;
};

class SingleInstance {
 public:
  // Hands `launch` to the program listening on `socket_path` (empty:
  // instance_socket_path()), or becomes the one that listens. The socket's
  // folder must be a folder (not a link) of this user with no access for
  // anyone else, created 0700 when missing; otherwise nothing is sent, a
  // warning is logged and the claim is Primary without listening. A program
  // that answers must run as this user (SO_PEERCRED) before anything is sent.
  // Blocks: at most a few seconds waiting for the running program's answer,
  // and while another launch holds the turn. Main thread, before the loop runs.
  static InstanceClaim acquire(const ForwardedLaunch& launch, const std::string& socket_path = {});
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
