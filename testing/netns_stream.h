// One TCP stream from a namespace host to an address the other host holds:
// the byte at offset i is i modulo 251, so a receiver that checks can tell a
// lost, duplicated or reordered byte. For tests of what a link carries and for
// the benches' throughput between namespaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "testing/netns_pair.h"

namespace qv::testing {

struct NetnsStream {
  const NetnsHost* from = nullptr;
  const NetnsHost* to = nullptr;
  std::string to_ip;     // an address `to` holds, e.g. "10.78.0.2"
  std::uint16_t port = 54999;
  std::uint64_t bytes = 0;
  bool check = true;     // false: count only (a bench measuring the link)
};

// Sends the stream and answers how many bytes arrived intact before the first
// wrong one (or the end). Blocking.
std::uint64_t carry_netns_stream(const NetnsStream& s);

}  // namespace qv::testing
