/*
 * Turns one received datagram into a validated advert or drops it. A cheap text search comes
 * first, then the JSON reader, then the certificate, signature, window and replay checks, so the
 * costly work is spent on datagrams that look like adverts. Drops leave by two ways: foreign
 * traffic raises a shared counter, while a broken or refused advert goes to a debug line limited
 * per source address. The limiter's map changes only when a line is really logged.
 */
#include "core/services/discovery/account_lane/advert_intake.h"

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/cert/cert_body.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"

namespace qv::discovery {
namespace advert_intake_detail {

constexpr std::string_view kLogTarget = "qv::svc::discovery";
constexpr std::string_view kAccountIdKeyText = "\"accountId\"";

// A string shorter than 8 characters comes back whole.
std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

// The first 8 hex characters of the SHA-256 of the certificate's account key, or "?".
std::string cert_aid_tag(const DiscoveryAdvert* advert) {
  // Null at the parse stage, where no advert exists yet. Later the certificate is decoded here
  // without a signature check, so the tag tells which account it claims, which helps when
  // validation has just refused it.
  if (!advert) return "?";
  auto cert = decode_advert_cert(advert->cert);
  if (!cert) return "?";
  auto body = identity::decode_cert_body(cert->body);
  if (!body) return "?";
  return crypto::hex_lower(crypto::sha256_digest(body->aid)).substr(0, 8);
}

}  // namespace advert_intake_detail

std::optional<ValidatedAdvert> AdvertIntake::take(std::string_view datagram, const std::string& source_ip,
                                                  std::uint64_t wall_ms, std::uint64_t mono_ms,
                                                  AdvertReplaySet& replay) {
  // Another program's datagram costs one search: without the key text it
  // cannot be an advert object, and an array advert starts with "[".
  const bool names_account = datagram.find(advert_intake_detail::kAccountIdKeyText) != std::string_view::npos;
  const auto first = datagram.find_first_not_of(" \t\r\n");
  // An array advert carries values without key names, so its opening bracket is the one hint that
  // it may be an advert.
  if (!names_account && (first == std::string_view::npos || datagram[first] != '[')) {
    foreign_->fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto advert = read_discovery_advert(datagram);
  if (!advert) {
    if (names_account) {
      log_drop("parse", nullptr, advert.error(), datagram, source_ip, mono_ms);
    } else {
      // A bracketed text that fails to parse and lacks the key text counts as foreign, not as a
      // broken advert.
      foreign_->fetch_add(1, std::memory_order_relaxed);
    }
    return std::nullopt;
  }
  auto ok = validate_account_advert(*advert, own_.account_key, own_.fingerprint, wall_ms, replay, timings_);
  if (!ok) {
    log_drop("validate", &*advert, ok.error(), datagram, source_ip, mono_ms);
    return std::nullopt;
  }
  return std::move(*ok);
}

void AdvertIntake::log_drop(std::string_view stage, const DiscoveryAdvert* advert, const QvError& error,
                            std::string_view datagram, const std::string& source_ip, std::uint64_t mono_ms) {
  using namespace advert_intake_detail;
  const auto every = static_cast<std::uint64_t>(timings_.drop_log_every.count());
  if (auto it = last_drop_log_.find(source_ip); it != last_drop_log_.end()) {
    // A clock reading earlier than the entry also counts as too soon.
    if (mono_ms < it->second || mono_ms - it->second < every) return;
  }
  // Expired entries of other sources are swept here too, so the map does not keep addresses that
  // have gone quiet once another drop is logged.
  std::erase_if(last_drop_log_, [&](const auto& e) { return mono_ms >= e.second && mono_ms - e.second >= every; });
  last_drop_log_[source_ip] = mono_ms;

  const std::string account = advert ? first8(advert->account_id) : "?";
  const std::string aid = cert_aid_tag(advert);
  const std::string mine = first8(own_.account_id);
  // Hex keeps binary input readable in the log: at most 16 bytes, so 32 characters.
  const std::string head = crypto::hex_lower(crypto::as_bytes(datagram.substr(0, 16)));
  log::debug(kLogTarget,
             fmt::format("dropped an inbound advert ({} failure, account {}, cert aid {}, ours {}, {} bytes starting "
                         "{}): {}",
                         stage, account, aid, mine, datagram.size(), head, error.text),
             {{"src", source_ip}, {"stage", stage}, {"account", account}, {"cert_aid", aid}, {"mine", mine},
              {"len", datagram.size()}, {"head", head}});
}

}  // namespace qv::discovery
