// What the nearby routing tells the shell about this device's visibility.
#pragma once

namespace qv::nearby {

// Told the flag on every visibility change made through the routing (also
// when the flag stayed the same) and when a timed visibility runs out. Called
// from the routing's threads with no lock held.
class VisibilityListener {
 public:
  virtual ~VisibilityListener() = default;
  virtual void on_visibility_changed(bool visible) = 0;
};

}  // namespace qv::nearby
