// VersionedField: a value with the stamp that orders it among the copies the
// account's devices hold, so that rosters exchanged in any order converge.
//
// The order (last writer wins): the greater `rev` is newer; at equal `rev` the
// greater `ts`; at equal `ts` the `writer` that sorts later bytewise (a prefix
// sorts first). Equal stamps are equally new, and taking the newer of two keeps
// the one already held. The value itself never takes part. Pure; thread-safe.
#pragma once

#include <compare>
#include <cstdint>
#include <limits>
#include <string>

#include "core/domain/saturating.h"

namespace qv::identity {

template <class T>
struct VersionedField {
  T value{};
  std::uint64_t rev = 0;
  std::int64_t ts = 0;     // milliseconds since the Unix epoch
  std::string writer;      // DeviceId text of the device that wrote the value

  friend bool operator==(const VersionedField&, const VersionedField&) = default;
};

using RosterVersion = VersionedField<std::uint64_t>;

// The version a writer stamps after `v`: value and rev one higher (each
// saturating), the writer's clock and its DeviceId text.
inline RosterVersion next_roster_version(const RosterVersion& v, std::int64_t now_ms, std::string writer) {
  return RosterVersion{add_saturating(v.value, 1), add_saturating(v.rev, 1), now_ms, std::move(writer)};
}

// The last-writer-wins order of the stamps of `a` and `b`: any record with
// this stamp (`rev`, `ts`, `writer`), whatever its value holds.
template <class F>
std::strong_ordering lww_order(const F& a, const F& b) {
  if (auto c = a.rev <=> b.rev; c != 0) return c;
  if (auto c = a.ts <=> b.ts; c != 0) return c;
  // std::string compares its bytes as unsigned char, shorter prefix first.
  const int c = a.writer.compare(b.writer);
  return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// True when `candidate` is strictly newer than `held`.
template <class T>
bool lww_newer(const VersionedField<T>& candidate, const VersionedField<T>& held) {
  return lww_order(candidate, held) > 0;
}

// `held` unless `candidate` is strictly newer.
template <class T>
const VersionedField<T>& lww_pick(const VersionedField<T>& held, const VersionedField<T>& candidate) {
  return lww_newer(candidate, held) ? candidate : held;
}

}  // namespace qv::identity
