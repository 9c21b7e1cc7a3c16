#include "core/session/nearby_host/lan_address_book.h"

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/domain/lan_ports.h"
#include "core/obs/log.h"
#include "core/services/nearby/path_probe.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/store_file.h"

namespace qv::nearby {

namespace detail_lan_address_book {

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

// Orders the book's writers, so the file always holds the latest change.
std::mutex& book_write_order() {
  static std::mutex m;
  return m;
}

}  // namespace detail_lan_address_book
using namespace detail_lan_address_book;

void record_lan_address(session::CoreSession& core, std::string_view device_id, std::string_view addr,
                        std::uint64_t unix_ms) {
  auto ip = ip_of(addr);
  if (!ip || device_id.empty()) return;
  const std::string ip_text = ip->to_string();
  std::lock_guard order(book_write_order());
  std::optional<std::string> bytes = core.friends().lan_book.with([&](friends::LanAddressBook& book) -> std::optional<std::string> {
    auto it = book.find(std::string(device_id));
    if (it != book.end() && it->second.ip == ip_text && unix_ms >= it->second.ts &&
        unix_ms - it->second.ts < kLanBookRewriteMs) {
      return std::nullopt;
    }
    book[std::string(device_id)] = friends::ColdTarget{ip_text, unix_ms, 0};
    return encode_book(book);
  });
  if (!bytes) return;
  if (auto s = session::write_store_file(core.data_dir(), friends::kLanAddressBookFile, *bytes, "lan_addr_book.json"); !s) {
    log::warn(friends::kFriendsLogTarget, "lan address book write failed", {{"error", s.error().text}});
  }
}

std::optional<ports::SocketEndpoint> lan_addr_book_lookup_in(session::CoreSession& core, std::string_view device_id,
                                                             std::uint64_t now_ms) {
  auto target = core.friends().lan_book.with([&](const friends::LanAddressBook& book) -> std::optional<friends::ColdTarget> {
    auto it = book.find(std::string(device_id));
    if (it == book.end()) return std::nullopt;
    return it->second;
  });
  if (!target) return std::nullopt;
  if (now_ms > target->ts && now_ms - target->ts > friends::kLanAddressMaxAgeMs) return std::nullopt;
  auto ip = ip_of(target->ip);
  if (!ip) return std::nullopt;
  return ports::SocketEndpoint(*ip, lan::kControlPort);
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
