/*
 * Keeps failed sends in one list behind a lock, where each function finds and removes entries
 * inside a single entries_.with call, so no other thread can act between the search and the
 * removal. Records enter only through park_offer_session, which appends, and the functions that
 * take entries out keep the others in order. That order matters, because equal parking times are
 * settled by position. Automatic resumes have two halves that must agree: take_for_resume takes a
 * send whose wait is over, and arm_resume_wake reports when the next wait ends.
 */
#include "core/session/parked_sends.h"

#include <algorithm>

#include "core/domain/saturating.h"

namespace qv::session {

std::int64_t ResumeBackoff::wait_ms(int resumes) const {
  // A negative `longest` becomes 0, because std::clamp needs an upper bound that is not below its
  // lower one.
  const std::int64_t cap = std::max<std::int64_t>(longest.count(), 0);
  std::int64_t wait = std::clamp<std::int64_t>(first.count(), 0, cap);
  // With 30 s and 30 min, five resumes give 960,000 ms; the sixth doubling, 1,920,000, is cut to
  // 1,800,000. Stopping at the cap keeps a count of 1000 as cheap as 6.
  for (int i = 0; i < resumes && wait < cap; ++i) wait = std::min(cap, wait * 2);
  return wait;
}

namespace {

// An offer's entry is keyed by its offer id, a session's by its session id.
bool same_parked_key(const ParkedSendRecord& a, const ParkedSendRecord& b) {
  // One offer id is enough to compare by offer, so an offer's entry never matches a session's,
  // even when both session ids are empty.
  if (!a.offer_id.empty() || !b.offer_id.empty()) return a.offer_id == b.offer_id;
  return a.session_id == b.session_id;
}

}  // namespace

void ParkedSends::park_offer_session(ParkedSendRecord record) {
  entries_.with([&](std::vector<ParkedSendRecord>& list) {
    // Ages are measured from the new record's parking time, not from a clock.
    const std::int64_t now = record.parked_at_ms;
    std::erase_if(list, [&](const ParkedSendRecord& e) {
      if (same_parked_key(e, record)) return true;
      // An age of exactly one hour already goes. The saturating difference keeps a hugely negative
      // parking time from wrapping round to a fresh age.
      return !e.own_or_paired && sub_saturating(now, e.parked_at_ms) >= kStrangerTtlMs;
    });
    // Checked after the removals above, so parking a session again in a full list replaces its own
    // entry and pushes no other out.
    if (list.size() >= kMaxEntries) {
      // min_element keeps the first of equal parking times.
      list.erase(std::min_element(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.parked_at_ms < b.parked_at_ms;
      }));
    }
    // The move comes last because the predicate above still reads `record`.
    list.push_back(std::move(record));
  });
}

void ParkedSends::drop_offer(std::string_view offer_id) {
  // Session entries carry an empty offer id, so an empty argument would remove all of them.
  if (offer_id.empty()) return;
  entries_.with([&](std::vector<ParkedSendRecord>& list) {
    std::erase_if(list, [&](const ParkedSendRecord& e) { return e.offer_id == offer_id; });
  });
}

std::vector<std::string> ParkedSends::take_offers_for_resume(std::string_view peer_device_id) {
  return entries_.with([&](std::vector<ParkedSendRecord>& list) {
    std::vector<std::string> offers;
    std::erase_if(list, [&](const ParkedSendRecord& e) {
      if (e.offer_id.empty() || e.peer_device_id != peer_device_id || !e.resumable) return false;
      // The predicate also collects the ids; std::erase_if calls it exactly once per entry, so no
      // id is listed twice.
      offers.push_back(e.offer_id);
      return true;
    });
    return offers;
  });
}

std::optional<ParkedSendRecord> ParkedSends::take(std::string_view session_id) {
  return entries_.with([&](std::vector<ParkedSendRecord>& list) -> std::optional<ParkedSendRecord> {
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const auto& e) { return e.offer_id.empty() && e.session_id == session_id; });
    if (it == list.end()) return std::nullopt;
    // Moved out before the erase, which invalidates the iterator.
    ParkedSendRecord out = std::move(*it);
    list.erase(it);
    return out;
  });
}

std::optional<ParkedSendRecord> ParkedSends::take_retryable(std::string_view session_id, std::int64_t now_ms,
                                                           std::int64_t window_ms) {
  return entries_.with([&](std::vector<ParkedSendRecord>& list) -> std::optional<ParkedSendRecord> {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) {
      // The window is strict: with 1,000 ms, a send parked at 5,000 is taken at 5,999 but not at
      // 6,000.
      return e.session_id == session_id && !e.files.empty() && now_ms - e.parked_at_ms < window_ms;
    });
    if (it == list.end()) return std::nullopt;
    ParkedSendRecord out = std::move(*it);
    list.erase(it);
    return out;
  });
}

std::optional<ParkedSendRecord> ParkedSends::take_for_resume(std::string_view peer_device_id, std::int64_t now_ms) {
  return entries_.with([&](std::vector<ParkedSendRecord>& list) -> std::optional<ParkedSendRecord> {
    auto chosen = list.end();
    for (auto it = list.begin(); it != list.end(); ++it) {
      // A stranger's send waits for the user's retry; only an own or paired
      // device's is resumed when it is heard again, and only once its
      // back-off has passed: a peer heard at every advert is not asked at
      // every advert.
      if (it->peer_device_id != peer_device_id || it->files.empty() || !it->own_or_paired || !it->resumable) continue;
      // A send parked at 1,000 with no resumes and a 30,000 ms wait is passed over at 30,999 and
      // eligible at 31,000.
      if (sub_saturating(now_ms, it->parked_at_ms) < backoff_.wait_ms(it->resumes)) continue;
      // `>=` lets the later entry win a tie: parked at 10, 20 and 20, the third is chosen.
      if (chosen == list.end() || it->parked_at_ms >= chosen->parked_at_ms) chosen = it;
    }
    if (chosen == list.end()) return std::nullopt;
    ParkedSendRecord out = std::move(*chosen);
    list.erase(chosen);
    return out;
  });
}

std::optional<std::int64_t> ParkedSends::arm_resume_wake(std::string_view peer_device_id, std::int64_t now_ms) {
  const auto due = entries_.with([&](const std::vector<ParkedSendRecord>& list) -> std::optional<std::int64_t> {
    std::optional<std::int64_t> earliest;
    for (const auto& e : list) {
      // Must stay the same test as in take_for_resume, or a wake would be armed for a send that
      // the return never takes.
      if (e.peer_device_id != peer_device_id || e.files.empty() || !e.own_or_paired || !e.resumable) continue;
      const std::int64_t at = e.parked_at_ms + backoff_.wait_ms(e.resumes);
      if (at <= now_ms) return std::nullopt;  // one is due now: the return resumes it
      if (!earliest || at < *earliest) earliest = at;
    }
    return earliest;
  });
  if (!due) return std::nullopt;
  // The set holds each peer once, so emplace reports false while a wake is armed, and the caller
  // gets a time only for the wake it has to start.
  const bool armed_now =
      armed_wakes_.with([&](auto& armed) { return armed.emplace(std::string(peer_device_id)).second; });
  return armed_now ? due : std::nullopt;
}

void ParkedSends::resume_wake_rang(std::string_view peer_device_id) {
  armed_wakes_.with([&](auto& armed) {
    // Looked up by string_view without building a string; a peer with no armed wake is left as it
    // is.
    if (auto it = armed.find(peer_device_id); it != armed.end()) armed.erase(it);
  });
}

std::size_t ParkedSends::size() const {
  return entries_.with([](const auto& list) { return list.size(); });
}

std::vector<std::string> ParkedSends::session_ids() const {
  return entries_.with([](const auto& list) {
    std::vector<std::string> ids;
    for (const auto& e : list) ids.push_back(e.session_id);
    return ids;
  });
}

}  // namespace qv::session
