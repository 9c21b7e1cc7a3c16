/*
 * Runs a hold's state machine per relay key and tracks which identifiers are bound to it. bind
 * creates a row in Idle, apply moves it through step and tells the caller whether to keep or
 * release a credential, and unbind drops it once it is Idle with nothing bound. State changes
 * produce log records in the caller's TableOutput; changes to the bound list or value alone
 * produce none. Nothing here locks, so the owner must hold its lock across calls that belong
 * together.
 */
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
  // Two digits per byte, high half first: 0xAB gives "ab", so 16 bytes give 32 characters.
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
using A = RelayHoldEffect;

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
        case E::Request: return {S::Minting, "mint", {}};
        // Idle to Idle is no change for the row map, so this cause is not logged, but the
        // credential is still released.
        case E::CredentialArrived: return {S::Idle, "late credential released", A::Release};
        case E::NotMinted:
        case E::Abandon: return {};
      }
      break;
    case S::Minting:
      switch (event) {
        case E::Request: return {};
        case E::CredentialArrived: return {S::Held, "minted", A::Keep};
        case E::NotMinted: return {S::Idle, "unheld", {}};
        case E::Abandon: return {S::Abandoned, "abandoned", {}};
      }
      break;
    case S::Renewing:
      switch (event) {
        case E::Request: return {};
        case E::CredentialArrived: return {S::Held, "minted", A::Keep};
        case E::NotMinted: return {S::Idle, "renewal failed, old hold released", A::Release};
        // The old hold is released now; the renewal's answer, if it still arrives, is handled by
        // the Abandoned cases.
        case E::Abandon: return {S::Abandoned, "renewal abandoned, old hold released", A::Release};
      }
      break;
    case S::Abandoned:
      switch (event) {
        case E::Request: return {S::Minting, "mint", {}};
        case E::CredentialArrived: return {S::Idle, "late credential released", A::Release};
        case E::NotMinted: return {S::Idle, "late answer", {}};
        case E::Abandon: return {};
      }
      break;
    case S::Held:
      switch (event) {
        case E::Request: return {S::Renewing, "renew", {}};
        case E::CredentialArrived:
        case E::NotMinted: return {};
        case E::Abandon: return {S::Idle, "released", A::Release};
      }
      break;
  }
  return {};
}

void record(const RelayKey& key, const RelayHoldRows::Change& change, std::string_view cause, TableOutput& out) {
  out.add(make_record(kRelayHold, relay_key_hex(key), {}, {}, change, cause));
}

}  // namespace

std::vector<RelayHoldEffect> RelayHoldTable::apply(const RelayKey& key, RelayHoldEvent event, std::int64_t now,
                                                   TableOutput& out) {
  const auto* row = rows_.find(key);
  if (!row) {
    if (event == E::CredentialArrived) return {A::Release};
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
                                             std::int64_t now, TableOutput& out, std::size_t capacity) {
  if (auto* row = rows_.find(key)) {
    // Appended without a duplicate check; the newest entry sits at the back, which is the one
    // current_hold reads.
    row->payload.bound.push_back(identifier);
    row->payload.value = value;
    return std::nullopt;
  }
  std::optional<RelayKey> evicted;
  // At most one row is evicted per bind: with capacity 64, a table grown to 65 rows drops one,
  // adds one and stays at 65.
  if (rows_.size() >= capacity) {
    for (const auto& [k, r] : rows_.rows()) {
      if (r.state == S::Idle) {
        // Copies the key, since remove destroys the map entry that k refers to, and the key is
        // still needed for the record and the result.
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

std::optional<RelayKey> RelayHoldTable::current_hold(const RelayKey& identifier) const {
  for (const auto& [k, r] : rows_.rows()) {
    if (!r.payload.bound.empty() && r.payload.bound.back() == identifier) return k;
  }
  return std::nullopt;
}

void RelayHoldTable::unbind_everywhere(const RelayKey& identifier, std::int64_t now, TableOutput& out) {
  // Keys are collected first because unbind erases map entries, which would invalidate the
  // iterator of a loop over the same rows.
  std::vector<RelayKey> touched;
  for (auto& [k, r] : rows_.rows()) {
    auto& bound = r.payload.bound;
    const auto before = bound.size();
    std::erase(bound, identifier);
    // Rows that did not contain the identifier are not touched, so one that was already Idle and
    // empty stays.
    if (bound.size() != before) touched.push_back(k);
  }
  for (const auto& k : touched) unbind(k, now, out);
}

bool RelayHoldTable::set_value(const RelayKey& identifier, std::uint64_t value) {
  auto key = current_hold(identifier);
  if (!key) return false;
  // current_hold just returned this key and nothing was removed in between, so find cannot give
  // null.
  rows_.find(*key)->payload.value = value;
  return true;
}

}  // namespace qv::sm
