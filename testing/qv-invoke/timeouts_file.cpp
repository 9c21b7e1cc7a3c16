/*
 * Turns a JSON object of named bounds into a HostBounds that starts from its defaults.
 * read_host_bounds loads the file and passes its text to parse_host_bounds, which offers each key
 * to four lists of bounds through one callback that writes the member of that name. The first key
 * that is unknown or does not fit ends the parse, so a caller gets a complete result or an error.
 */
#include "testing/qv-invoke/timeouts_file.h"
#include "core/identity/files/read_whole_file.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace qv::invoke {
namespace {

// The LAN data client's and control lines' bounds, named "lan_" and the
// member's own name.
template <class F>
void for_each_lan_bound(lan::LanTimeouts& t, F&& f) {
// The key is spelled from the member's name, so renaming a member also changes the key that files
// must use.
#define QV_LAN_BOUND(m) f(std::string_view("lan_" #m), t.m)
  QV_LAN_BOUND(connect); QV_LAN_BOUND(tls_handshake); QV_LAN_BOUND(stall); QV_LAN_BOUND(silent_carrier);
  QV_LAN_BOUND(close); QV_LAN_BOUND(busy_retry_first); QV_LAN_BOUND(busy_retry_total);
#undef QV_LAN_BOUND
}

// The LAN data server's, named "data_" and the member's own name.
template <class F>
void for_each_data_server_bound(lan::DataPlaneBounds& t, F&& f) {
#define QV_DATA_BOUND(m) f(std::string_view("data_" #m), t.m)
  QV_DATA_BOUND(tls_handshake); QV_DATA_BOUND(first_head); QV_DATA_BOUND(idle_head); QV_DATA_BOUND(mid_head);
  QV_DATA_BOUND(body_read); QV_DATA_BOUND(body_whole); QV_DATA_BOUND(busy_reply); QV_DATA_BOUND(write_chunk);
  QV_DATA_BOUND(flush); QV_DATA_BOUND(shutdown); QV_DATA_BOUND(stream_piece); QV_DATA_BOUND(sweep_interval);
  QV_DATA_BOUND(rebind_unit); QV_DATA_BOUND(body_budget);
#undef QV_DATA_BOUND
}

}  // namespace

Result<HostBounds> parse_host_bounds(std::string_view text) {
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(ErrorKind::InvalidArgument, "not a JSON object");
  HostBounds t;
  for (const auto& [key, value] : doc.items()) {
    bool known = false;
    bool fits = false;
    // Called for every bound of every list; it acts only on the matching name. Setting `known`
    // before the value is checked keeps a bad value apart from a misspelt key.
    const auto take = [&](std::string_view name, auto& member) {
      if (name != key) return;
      known = true;
      // The sign is checked before the unsigned read below, where -1 would wrap to a huge number.
      // Fractions and strings fail both tests.
      if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0)) return;
      const auto n = value.get<std::uint64_t>();
      using M = std::remove_reference_t<decltype(member)>;
      if constexpr (std::is_integral_v<M>) {
        if (n > static_cast<std::uint64_t>(std::numeric_limits<M>::max())) return;
        member = static_cast<M>(n);
      } else {
        // Durations are limited by their count type, so the cast cannot turn a large number
        // negative.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<typename M::rep>::max())) return;
        member = M(static_cast<typename M::rep>(n));
      }
      fits = true;
    };
    sessions::for_each_bound(t.session, take);
    discovery::for_each_bound(t.discovery, take);
    for_each_lan_bound(t.lan, take);
    for_each_data_server_bound(t.data_server, take);
    // Must precede the `fits` check, as an unknown key leaves both flags false.
    if (!known) return fail(ErrorKind::InvalidArgument, fmt::format("unknown bound \"{}\"", key));
    if (!fits) return fail(ErrorKind::InvalidArgument, fmt::format("bound \"{}\" must be a whole number >= 0", key));
  }
  return t;
}

Result<HostBounds> read_host_bounds(const std::filesystem::path& path) {
  const auto bytes = identity::read_whole_file(path);
  if (!bytes) return fail(ErrorKind::Io, fmt::format("read {}: cannot open the file", path.string()));
  return parse_host_bounds(std::string(bytes->begin(), bytes->end()));
}

}  // namespace qv::invoke
