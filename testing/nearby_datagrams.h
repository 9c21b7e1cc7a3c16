// Nearby adverts made by hand, and a listener for the real ones, for tests of
// two hosts in network namespaces (testing/netns_pair.h): the one table of
// crafted datagrams such tests send, their sender, and a capture of what a
// host hears on the nearby group.
//
//   for (const auto& row : qv::testing::crafted_nearby_datagrams()) send_nearby_datagram(pair->a(), row.text);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/domain/named_mutex.h"
#include "testing/netns_pair.h"

namespace qv::testing {

// A nearby advert of a desktop named "Crafted" with this device id, control
// address and os (none: no "os" member).
std::string crafted_nearby_advert(const std::string& device_id, const std::string& control_addr,
                                  const std::optional<std::string>& os);

struct CraftedNearbyDatagram {
  std::string what;
  std::string text;
  std::string device_id;  // each row its own
  bool appears = false;   // a scanner reports it (control address: the sender's IPv4 and port 53318)
  std::string os;         // when it appears: the reported os, "null" for none
};

// Refused adverts (upper-case device id, "nearby":false, 4097 bytes,
// "accountId" at the top or inside "orvNearby", bytes after the value), then
// accepted ones whose claimed control address or unknown os the scanner does
// not take.
std::vector<CraftedNearbyDatagram> crafted_nearby_datagrams();

// Sends `text` to the nearby group and port from the address `from_ipv4` of
// the calling thread's namespace. False when it could not be sent.
bool send_nearby_datagram_from(const std::string& from_ipv4, std::string_view text);
// The same from `host`'s address, from a thread inside its namespace.
bool send_nearby_datagram(const NetnsHost& host, std::string_view text);

// Sends every crafted datagram from `host`, then a valid advert of `end_id`
// on the host's own address and control port, round after round until `seen`
// (which may wait a little) finds the end mark, for at most 30 rounds: a
// scanner's socket may still be joining the group when the first goes out.
// Datagrams from one socket arrive and are read in order, so a scanner that
// saw the end mark has read every row of that round. Fails naming the row
// that could not be sent, or the end mark that never appeared.
::testing::AssertionResult send_crafted_until_seen(const NetnsHost& host, const std::string& end_id,
                                                  const std::function<bool()>& seen);

// Hears the nearby group on `host` (its own socket beside the host's
// programs: every multicast datagram reaches both) and keeps each datagram
// with the steady-clock millisecond the kernel took it in (not when this
// side's reader got to it). Unicast to the port may land on
// this socket instead of a program's: use it only where nothing is unicast.
class NearbyGroupCapture {
 public:
  struct Heard {
    std::uint64_t at_ms;
    std::string text;
  };
  // Null with the reason in `error` when the socket could not be made.
  static std::unique_ptr<NearbyGroupCapture> start(const NetnsHost& host, std::string& error);
  ~NearbyGroupCapture();
  NearbyGroupCapture(const NearbyGroupCapture&) = delete;
  NearbyGroupCapture& operator=(const NearbyGroupCapture&) = delete;

  std::vector<Heard> heard() const;
  // Those whose text holds `needle`.
  std::vector<Heard> heard_with(std::string_view needle) const;

 private:
  NearbyGroupCapture() = default;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  NamedMutex<std::vector<Heard>> heard_{"nearby capture lock"};
};

}  // namespace qv::testing
