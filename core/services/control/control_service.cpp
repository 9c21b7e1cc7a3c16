/*
 * Turns trust records and exchanged salt halves into the contexts that control lines are sealed
 * and opened with. An advert from a peer records its half and the joined salts; a later context
 * request matches the link secret to a trust record, takes the salts that belong to it, and reuses
 * or builds a context in the peer's list. Contexts of one peer share a send counter that outlives
 * them. The two free functions at the end apply a context to a single message and touch none of
 * the service's tables.
 */
#include "core/services/control/control_service.h"

#include <algorithm>

#include "core/control_seal/control_seal_frame.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/saturating.h"
#include "core/domain/wire/key/control_seal_key.h"
#include "core/obs/metrics.h"
#include "core/services/control/control_keys.h"
#include "core/wires/control/control_codec.h"

namespace qv::control {
namespace detail_control_service {

// Fed straight from the caller's secret (no copy of it is made), through a
// digest context kept per thread, since every use of a cached context pays
// for this digest.
crypto::Sha256Digest context_fingerprint(crypto::KeyView link_secret) {
  // The hasher lives as long as its thread and is fed again without a reset here, so this relies
  // on finish() leaving it ready for a new digest.
  thread_local crypto::Sha256 hasher;
  hasher.update(crypto::as_bytes(crypto::labels::kControlSealContextFingerprint));
  hasher.update(link_secret);
  return hasher.finish();
}

// The advert's `fresh` passes when it is set and not more than `ahead_ms`
// ahead of `now`; there is no lower bound (the recorded value orders them).
bool fresh_in_bounds(std::uint64_t fresh, std::uint64_t now, std::uint64_t ahead_ms) {
  // With `now` 1000 and `ahead_ms` 500, a `fresh` of 1500 passes, while 1501 and 0 do not. The
  // saturating sum keeps a very large bound from wrapping round to a small one.
  return fresh != 0 && fresh <= add_saturating(now, ahead_ms);
}

}  // namespace detail_control_service

using namespace detail_control_service;

ControlService::ControlService(std::shared_ptr<TrustRecordSources> sources, SealSaltHalf own_half, const Clock& clock,
                               pair_state::PairStateBounds bounds)
    : sources_(sources ? std::move(sources) : std::make_shared<NoTrustRecords>()),
      own_half_(own_half),
      clock_(clock),
      bounds_(bounds) {}

void ControlService::store_cert_link_keys(const std::string& peer, CertLinkKeys keys) {
  cert_links_.with([&](auto& m) {
    m.insert_or_assign(peer, CertLinkEntry{std::move(keys.link_secret), keys.peer_key, std::move(keys.binding_a),
                                           std::move(keys.binding_b), std::move(keys.binding_c)});
  });
}

// Removes only the stored keys. Contexts already derived from them stay in the peer's list until
// they are pushed out or drop_peer_control_state is called.
void ControlService::forget_cert_link_keys(std::string_view peer) {
  cert_links_.with([&](auto& m) {
    if (auto it = m.find(peer); it != m.end()) m.erase(it);
  });
}

std::optional<CertLinkKeys> ControlService::cert_link_keys_of(std::string_view peer) const {
  return cert_links_.with([&](const auto& m) -> std::optional<CertLinkKeys> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return CertLinkKeys{it->second.link_secret.clone(), it->second.peer_key, it->second.binding_a,
                        it->second.binding_b, it->second.binding_c};
  });
}

// The order of the result matters: current_control_seal_context derives from the first record. The
// quick-share source is asked only when there is no pairing record, which is why the two never
// appear together. Each `kind` is set here, whatever the source filled in.
std::vector<TrustRecord> ControlService::resolve_peer_trust_record(std::string_view peer, bool refresh_quick_share) {
  std::optional<TrustRecord> pairing = sources_->pairing_record(peer);
  std::optional<TrustRecord> quick;
  if (!pairing) quick = sources_->quick_share_record(peer, refresh_quick_share);
  std::optional<TrustRecord> cert = cert_links_.with([&](const auto& m) -> std::optional<TrustRecord> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return TrustRecord{TrustRecordKind::CertLink, it->second.link_secret.clone(), it->second.peer_key};
  });
  std::vector<TrustRecord> out;
  if (pairing) {
    pairing->kind = TrustRecordKind::Pairing;
    out.push_back(std::move(*pairing));
  }
  if (cert) out.push_back(std::move(*cert));
  if (quick) {
    quick->kind = TrustRecordKind::QuickShare;
    out.push_back(std::move(*quick));
  }
  return out;
}

std::optional<crypto::Bytes> ControlService::control_seal_salts(std::string_view peer, crypto::KeyView link_secret) {
  // The first record in precedence order whose secret is `link_secret`
  // decides: pairing and quick share carry the peer's salts, a cert link none.
  // A cert link's and a quick share's secrets are new with each session; a
  // pairing key is the same in every run.
  const auto matches = [&](const std::optional<TrustRecord>& r) {
    return r && crypto::equal_ct(r->link_secret.view(), link_secret);
  };
  const std::optional<TrustRecord> pairing = sources_->pairing_record(peer);
  if (matches(pairing)) {
    auto salts = recorded_salts(peer);
    // Empty can only mean that no advert was recorded, because a recorded value always contains
    // this device's own 16-byte half. A peer whose advert carried no half therefore still gets
    // salts here: the own half alone.
    if (salts.empty()) return std::nullopt;
    return salts;
  }
  const bool cert_link = cert_links_.with([&](const auto& m) {
    auto it = m.find(peer);
    return it != m.end() && crypto::equal_ct(it->second.link_secret.view(), link_secret);
  });
  // Reached with a pairing record only when its key is not `link_secret`. The quick-share source
  // is then not asked, the same precedence resolve_peer_trust_record follows.
  if (cert_link || pairing) return crypto::Bytes{};
  if (matches(sources_->quick_share_record(peer, false))) return recorded_salts(peer);
  return crypto::Bytes{};
}

crypto::Bytes ControlService::recorded_salts(std::string_view peer) const {
  return salts_.with([&](const auto& m) {
    auto it = m.find(peer);
    return it == m.end() ? crypto::Bytes{} : it->second;
  });
}

std::optional<ControlSealContext> ControlService::control_seal_context(const std::string& peer,
                                                                       crypto::KeyView link_secret,
                                                                       const crypto::Ed25519PublicKey& local_key,
                                                                       const crypto::Ed25519PublicKey& peer_key) {
  // Done before the sessions lock is taken, since this call asks the trust sources and takes other
  // table locks.
  const std::optional<crypto::Bytes> exchanged = control_seal_salts(peer, link_secret);
  if (!exchanged) return std::nullopt;
  const crypto::Bytes& salts = *exchanged;
  const crypto::Sha256Digest fingerprint = context_fingerprint(link_secret);
  return sessions_.with([&](auto& all) -> ControlSealContext {
    auto& list = all[peer];
    // Entries are matched by the secret's fingerprint alone and the salts are compared afterwards,
    // so a list holds at most one context per link secret.
    auto same = std::find_if(list.begin(), list.end(), [&](const CachedContext& c) { return c.fingerprint == fingerprint; });
    // The newest entry reused: it stays where it is.
    if (same != list.end() && std::next(same) == list.end() && same->salts == salts) return same->context;
    if (same != list.end()) {
      CachedContext found = std::move(*same);
      list.erase(same);
      // An entry whose salts have changed is not put back: it is already out of the list, and a
      // new context is built below. Callers still holding the old one keep it alive through their
      // shared pointer.
      if (found.salts == salts) {
        ControlSealContext ctx = found.context;
        list.push_back(std::move(found));
        return ctx;
      }
    }
    // The two ends compare the same keys from opposite sides, so they get different directions: if
    // the local key starts with 02 and the peer's with 01, this end has 1 and the other 0.
    const std::uint8_t direction = std::lexicographical_compare(peer_key.begin(), peer_key.end(), local_key.begin(),
                                                                local_key.end())
                                       ? 1
                                       : 0;
    // The slot is created once per peer and then shared by each new context, whatever its secret
    // or salts. If earlier contexts have brought the counter to 7, the next one goes on from 7,
    // not from 0.
    control_seal::SendCounter counter = counters_.with([&](auto& c) {
      auto& slot = c[peer];
      if (!slot) slot = std::make_shared<std::atomic<std::uint64_t>>(0);
      return slot;
    });
    auto ctx = std::make_shared<control_seal::ControlSealState>(wire::control_seal_key(link_secret, salts), direction,
                                                                 std::move(counter));
    while (!list.empty() && list.size() >= bounds_.max_contexts) list.erase(list.begin());
    list.push_back(CachedContext{salts, ctx, fingerprint});
    return ctx;
  });
}

std::optional<ControlSealContext> ControlService::current_control_seal_context(
    const std::string& peer, const crypto::Ed25519PublicKey& local_key) {
  // The cached context is returned without looking at trust records or salts. The lock is released
  // before the fallback, which asks the sources and takes this lock again in control_seal_context.
  auto newest = sessions_.with([&](const auto& all) -> std::optional<ControlSealContext> {
    auto it = all.find(peer);
    if (it == all.end() || it->second.empty()) return std::nullopt;
    return it->second.back().context;
  });
  if (newest) return newest;
  auto records = resolve_peer_trust_record(peer, false);
  if (records.empty()) return std::nullopt;
  return control_seal_context(peer, records.front().link_secret.key(), local_key, records.front().peer_key);
}

std::vector<std::pair<std::string, crypto::Bytes>> ControlService::salts_table() const {
  return salts_.with([](const auto& m) { return std::vector<std::pair<std::string, crypto::Bytes>>(m.begin(), m.end()); });
}

// The salts are copied, but each context is the live shared object, so its state can still move on
// after the call.
std::vector<std::tuple<std::string, crypto::Bytes, ControlSealContext>> ControlService::contexts_table() const {
  return sessions_.with([](const auto& all) {
    std::vector<std::tuple<std::string, crypto::Bytes, ControlSealContext>> out;
    for (const auto& [peer, list] : all) {
      for (const auto& c : list) out.emplace_back(peer, c.salts, c.context);
    }
    return out;
  });
}

std::size_t ControlService::cached_contexts(std::string_view peer) const {
  return sessions_.with([&](const auto& all) -> std::size_t {
    auto it = all.find(peer);
    return it == all.end() ? 0 : it->second.size();
  });
}

void ControlService::handle_seal_salt_advert(const std::string& peer, crypto::ByteView peer_half,
                                             std::optional<AdvertMac> mac) {
  const crypto::Bytes joined = join_seal_salts(own_half_, peer_half);
  // Asked before the locks: the pairing service takes its own.
  const std::optional<TrustRecord> pairing = sources_->pairing_record(peer);
  const std::uint64_t now = clock_.unix_ms();
  const auto mac_passes = [&] {
    return pairing && mac && fresh_in_bounds(mac->fresh, now, bounds_.advert_ahead_ms) &&
           verify_mac32(pairing->link_secret.key(), pairing->peer_key, peer_half, mac->fresh, mac->mac);
  };
  // All three locks are held through the decision and the writes, so two adverts from one peer
  // cannot both be judged against the same old half and freshness.
  salts_.with([&](auto& salts) {
    halves_.with([&](auto& halves) {
      fresh_.with([&](auto& fresh) {
        auto half_it = halves.find(peer);
        const bool known = half_it != halves.end() && salts.contains(peer);
        std::optional<std::uint64_t> record_fresh;
        if (known) {
          const crypto::ByteView recorded(half_it->second);
          // An empty or repeated half changes nothing, and the recorded freshness stays as it was
          // even if the advert carries a later one.
          if (peer_half.empty() || std::ranges::equal(peer_half, recorded)) return;
          if (pairing) {
            auto f = fresh.find(peer);
            // Freshness must rise strictly: after 1000, another 1000 is refused and 1001 can pass.
            // With none recorded, as after a first advert without a valid MAC, any `fresh` within
            // bounds will do. A missing MAC is refused by mac_passes, so `mac` is set when it is
            // read below.
            const bool newer = f == fresh.end() || (mac && f->second < mac->fresh);
            if (!mac_passes() || !newer) {
              obs::bump(obs::names::kAdvertMacRejected);
              return;
            }
            record_fresh = mac->fresh;
          }
        } else if (mac && !peer_half.empty() && pairing && mac_passes()) {
          record_fresh = mac->fresh;
        }
        salts.insert_or_assign(peer, joined);
        halves.insert_or_assign(peer, crypto::Bytes(peer_half.begin(), peer_half.end()));
        if (record_fresh) fresh.insert_or_assign(peer, *record_fresh);
      });
    });
  });
}

wires::SealSalt ControlService::own_seal_salt_advert(std::string_view peer,
                                                     const crypto::Ed25519PublicKey& own_device_pub) {
  wires::SealSalt out;
  out.payload.salt = crypto::hex_lower(own_half_);
  // A quick-share peer proves its session's key as a paired one proves its pairing key.
  std::optional<TrustRecord> keyed = sources_->pairing_record(peer);
  if (!keyed) keyed = sources_->quick_share_record(peer, false);
  if (keyed) {
    // Read once, because the value sent must be the value under the MAC; a second clock reading
    // could differ and the peer's check would fail.
    const std::uint64_t fresh = clock_.unix_ms();
    out.payload.mac = crypto::hex_lower(seal_salt_advert_mac(keyed->link_secret.key(), own_device_pub, fresh, own_half_));
    out.payload.fresh = fresh;
  }
  return out;
}

// True also for a peer whose advert carried no half, since that is recorded as an empty entry.
bool ControlService::has_advert_half(std::string_view peer) const {
  return halves_.with([&](const auto& m) { return m.contains(peer); });
}

std::optional<std::uint64_t> ControlService::advert_fresh(std::string_view peer) const {
  return fresh_.with([&](const auto& m) -> std::optional<std::uint64_t> {
    auto it = m.find(peer);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

// The send counter is deliberately outside this list of tables: a context rebuilt later from the
// same secret and salts has the same key, and must continue the count instead of starting at 0.
// Cert-link keys also stay; forget_cert_link_keys removes those.
void ControlService::drop_peer_control_state(std::string_view peer) {
  const auto drop = [&](auto& table) {
    table.with([&](auto& m) {
      if (auto it = m.find(peer); it != m.end()) m.erase(it);
    });
  };
  drop(sessions_);
  drop(salts_);
  drop(halves_);
  drop(fresh_);
}

Result<wires::ControlMessage> seal_control_message(control_seal::ControlSealState& context,
                                                   const wires::ControlMessage& msg, const wire::LaneId& lane) {
  // An encode error returns before any frame is sealed. The sealed bytes are base64url-encoded
  // below so that they can travel as text inside a control message.
  auto line = wires::encode_control_line(msg);
  if (!line) return std::unexpected(std::move(line.error()));
  const crypto::Bytes frame = control_seal::seal_control_frame(context, lane, crypto::as_bytes(*line));
  return wires::ControlMessage(wires::Sealed{wires::SealedEnvelope{crypto::base64url_encode(frame)}});
}

Result<wires::ControlMessage> open_sealed_control_message(control_seal::ControlSealState& context,
                                                          const wires::ControlMessage& sealed) {
  const auto* s = std::get_if<wires::Sealed>(&sealed);
  if (!s) return fail(ErrorKind::Protocol, "not a sealed control line");
  auto frame = crypto::base64url_decode(s->payload.frame);
  if (!frame) return std::unexpected(std::move(frame.error()));
  auto opened = control_seal::control_seal_accept_frame(context, *frame);
  if (!opened) return std::unexpected(std::move(opened.error()));
  // This is a view into `opened`, which has to stay alive until decoding returns. It is reached
  // only after the frame has been accepted, so a refused frame is never parsed as a control line.
  const std::string_view text(reinterpret_cast<const char*>(opened->plaintext.data()), opened->plaintext.size());
  return wires::decode_control_line(text);
}

}  // namespace qv::control
