// The direct Wi-Fi groups quick-share sessions hold: a quick-share transfer
// that took a group leaves it here under the peer's device id instead of
// leaving it when the transfer ends, so that the next files of the still
// open session find it up; the session's end gives it back.
//
// Thread-safe ("quick groups lock", held for the map alone: a group is
// given back with no lock held, outside the runtime, since leaving may block).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/services/peer_wifi/state/group_hold.h"

namespace qv::quick_share {

class QuickHeldGroups {
 public:
  // Keeps `hold` for the peer; a group kept earlier for it is given back.
  void hold(const std::string& peer_id, std::shared_ptr<peer_wifi::GroupHold> hold);
  // Gives back the groups of these peers, logging "quick share session
  // ended — giving back the direct Wi-Fi group it was holding" for each.
  void give_back(const std::vector<std::string>& peer_ids);
  bool holds(const std::string& peer_id);

 private:
  NamedMutex<std::map<std::string, std::shared_ptr<peer_wifi::GroupHold>>> groups_{"quick groups lock"};
};

}  // namespace qv::quick_share
