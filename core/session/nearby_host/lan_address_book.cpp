#include "core/session/nearby_host/lan_address_book.h"

#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/services/friends/recent_lan_addresses.h"
#include "core/services/nearby/path_probe.h"
#include "core/session/core_session.h"
#include "core/session/friends/device_accounts.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/store_file.h"

namespace qv::nearby {

namespace detail_lan_address_book {

constexpr std::string_view kLanBookLogTarget = "qv::svc::discovery";

std::optional<boost::asio::ip::address> ip_of(std::string_view text) {
  if (auto ep = parse_candidate_addr(text)) return ep->address();
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

std::string encode_book(const friends::LanAddressBook& book) {
  nlohmann::json entries = nlohmann::json::object();
  for (const auto& [id, t] : book) entries[id] = {{"ip", t.ip}, {"ts", t.ts}};
  return nlohmann::json{{"entries", entries}}.dump();
}

std::int64_t wall_ms(std::uint64_t unix_ms) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(unix_ms > kMax ? kMax : unix_ms);
}

// The book's change for one recording: the bytes to write, or none when
// nothing changed.
std::optional<std::string> record_in_book(friends::LanAddressBook& book, const friends::FriendTimings& timings,
                                          const std::string& device_id, const std::string& ip, std::int64_t ts) {
  if (auto it = book.find(device_id); it != book.end()) {
    friends::ColdTarget& held = it->second;
    if (ts < held.ts) return std::nullopt;
    if (held.ip == ip && ts - held.ts < timings.lan_address_rewrite_after.count()) return std::nullopt;
    held.ip = ip;
    held.ts = ts;
  } else {
    if (book.size() >= timings.lan_book_cap) {
      auto oldest = book.begin();
      for (auto e = book.begin(); e != book.end(); ++e)
        if (e->second.ts < oldest->second.ts) oldest = e;
      if (oldest != book.end()) book.erase(oldest);
    }
    book.emplace(device_id, friends::ColdTarget{ip, ts, 0});
  }
  return encode_book(book);
}

}  // namespace detail_lan_address_book
using namespace detail_lan_address_book;

bool lan_book_accepts_device(session::CoreSession& core, std::string_view device_id) {
  return !device_id.empty() && friends::device_peer_tier(core, device_id).has_value();
}

void record_lan_address(session::CoreSession& core, std::string_view device_id, std::string_view addr,
                        std::uint64_t unix_ms) {
  auto ip = ip_of(addr);
  if (!ip || !lan_book_accepts_device(core, device_id)) return;
  const std::string ip_text = ip->to_string();
  const std::string id(device_id);
  // The write-order lock spans change, encode and write: two recordings can
  // never land in the file in the other order.
  core.friends().lan_book_write.with([&](std::monostate&) {
    auto bytes = core.friends().lan_book.with([&](friends::LanAddressBook& book) {
      return record_in_book(book, core.friend_timings(), id, ip_text, wall_ms(unix_ms));
    });
    if (!bytes) return;
    if (auto s = session::write_store_file(core.data_dir(), friends::kLanAddressBookFile, *bytes, "lan_addr_book.json");
        !s) {
      log::warn(kLanBookLogTarget, "persist LAN address book failed", {{"error", s.error().text}});
    }
  });
}

std::optional<ports::SocketEndpoint> lan_address_for_dial(session::CoreSession& core, std::string_view device_id) {
  if (!lan_book_accepts_device(core, device_id)) return std::nullopt;
  const std::int64_t now = wall_ms(core.clock().unix_ms());
  const std::int64_t fresh_for = core.friend_timings().lan_address_fresh_for.count();
  auto fresh = core.friends().lan_book.with(
      [&](const friends::LanAddressBook& book) { return friends::recent_lan_book_entries(book, now, fresh_for); });
  for (const auto& e : fresh) {
    if (e.device_id != device_id) continue;
    auto ip = ip_of(e.ip);
    if (!ip) return std::nullopt;
    return ports::SocketEndpoint(*ip, lan::kControlPort);
  }
  return std::nullopt;
}

void note_paired_peer_lan(session::CoreSession& core, std::string_view device_id, std::string_view control_addr) {
  auto at = parse_candidate_addr(control_addr);
  if (!at) return;
  auto self = core.weak_from_this().lock();
  if (!self) return;
  auto host = core_nearby_host(self);
  if (auto* core_host = dynamic_cast<CoreNearbyHost*>(host.get())) {
    core_host->pairing_peers().note_pairing_peer_address(device_id, *at);
  }
}

}  // namespace qv::nearby
