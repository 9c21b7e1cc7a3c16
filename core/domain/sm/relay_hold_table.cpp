#include "core/domain/sm/relay_hold_table.h"

#include "core/domain/sm/sm_names.h"

namespace qv::sm {

std::string_view state_name(RelayHoldState s) {
  switch (s) {
    case RelayHoldState::Idle: return "Idle";
    case RelayHoldState::Minting: return "Minting";
    case RelayHoldState::Renewing: return "Renewing";
    case RelayHoldState::Abandoned: return "Abandoned";
    case RelayHoldState::Held: return "Held";
  }
  return "Idle";
}

std::string relay_key_hex(const RelayKey& key) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (std::uint8_t b : key) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

namespace {

using S = RelayHoldState;
using E = RelayHoldEvent;
using A = RelayHoldAction;

// One cell of the state x event matrix. No `next`: nothing changes.
struct Step {
  std::optional<S> next;
  std::string_view cause;
  std::optional<A> action;
};

Step step(S state, E event) {
  switch (state) {
    case S::Idle:
      switch (event) {
        case E::Want: return {S::Minting, "mint", {}};
        case E::CredentialArrived: return {S::Idle, "late credential released", A::ReleaseCredential};
        case E::MintFailed:
        case E::Abandon: return {};
      }
      break;
    case S::Minting:
      switch (event) {
        case E::Want: return {};
        case E::CredentialArrived: return {S::Held, "minted", A::UseCredential};
        case E::MintFailed: return {S::Idle, "unheld", {}};
        case E::Abandon: return {S::Abandoned, "abandoned", {}};
      }
      break;
    case S::Renewing:
      switch (event) {
        case E::Want: return {};
        case E::CredentialArrived: return {S::Held, "minted", A::UseCredential};
        case E::MintFailed: return {S::Idle, "renewal failed, old hold released", A::ReleaseCredential};
        case E::Abandon: return {S::Abandoned, "renewal abandoned, old hold released", A::ReleaseCredential};
      }
      break;
    case S::Abandoned:
      switch (event) {
        case E::Want: return {S::Minting, "mint", {}};
        case E::CredentialArrived: return {S::Idle, "late credential released", A::ReleaseCredential};
        case E::MintFailed: return {S::Idle, "late answer", {}};
        case E::Abandon: return {};
      }
      break;
    case S::Held:
      switch (event) {
        case E::Want: return {S::Renewing, "renew", {}};
        case E::CredentialArrived:
        case E::MintFailed: return {};
        case E::Abandon: return {S::Idle, "released", A::ReleaseCredential};
      }
      break;
  }
  return {};
}

void record(const RelayKey& key, const RelayHoldRows::Change& change, std::string_view cause, TableOutput& out) {
  out.add(make_record(kRelayHold, relay_key_hex(key), {}, {}, change, cause));
}

}  // namespace

std::vector<RelayHoldAction> RelayHoldTable::apply(const RelayKey& key, RelayHoldEvent event, std::int64_t now,
                                                   TableOutput& out) {
  const auto* row = rows_.find(key);
  if (!row) {
    if (event == E::CredentialArrived) return {A::ReleaseCredential};
    out.add(StaleRecord{kRelayHold, relay_key_hex(key), {}, "unbound transfer"});
    return {};
  }
  const Step s = step(row->state, event);
  if (s.next) {
    if (auto change = rows_.upsert(key, *s.next, now)) record(key, *change, s.cause, out);
  }
  if (s.action) return {*s.action};
  return {};
}

std::optional<RelayKey> RelayHoldTable::bind(const RelayKey& key, const RelayKey& identifier, std::uint64_t value,
                                             std::int64_t now, TableOutput& out) {
  if (auto* row = rows_.find(key)) {
    row->payload.bound.push_back(identifier);
    row->payload.value = value;
    return std::nullopt;
  }
  std::optional<RelayKey> evicted;
  if (rows_.size() >= kRelayHoldCapacity) {
    for (const auto& [k, r] : rows_.rows()) {
      if (r.state == S::Idle) {
        evicted = k;
        break;
      }
    }
    if (evicted) {
      if (auto change = rows_.remove(*evicted, now)) record(*evicted, *change, "evicted", out);
    }
  }
  auto change = rows_.upsert(key, S::Idle, now, [&](RelayHoldRows::Row& row, bool) {
    row.payload = RelayHoldPayload{{identifier}, value};
  });
  if (change) record(key, *change, "bound", out);
  return evicted;
}

void RelayHoldTable::unbind(const RelayKey& key, std::int64_t now, TableOutput& out) {
  const auto* row = rows_.find(key);
  if (!row || row->state != S::Idle || !row->payload.bound.empty()) return;
  if (auto change = rows_.remove(key, now)) record(key, *change, "unbound", out);
}

}  // namespace qv::sm
