/*
 * Takes a sealed transfer offer from its arrival to its end: open_sealed_offers filters, decrypts
 * and shows it, respond_to_offer answers it, and dismiss_or_reprompt_offer takes the prompt back.
 * The steps meet in the maps of the core's offer book: what surfacing stores under the offer id
 * (sender device, sender account, session hint, frame) is what accepting or redirecting reads
 * later. So surfacing fills those maps before it calls the listener, which may lead straight to an
 * answer. The answered list stands apart and is also written to disk; an entry there stops
 * surfacing, dismissal and a second answer alike. The server leg and the redirect run through
 * run_bounded_worker, so a stuck one ends the wait at a limit from the book's timings.
 */
#include "core/session/offers/offer_inbox.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/services/friends/friend_offer_gate.h"
#include "core/services/friends/synced_contact.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_record.h"
#include "core/services/offers/offer_seal.h"
#include "core/services/sessions/core_road/retry_send.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_offer_gate_session.h"
#include "core/session/log_targets.h"
#include "core/session/offers/offer_support_internal.h"
#include "core/services/nearby/nearby_host.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/nearby_host/friend_lookups.h"
#include "core/session/offers/offer_ble.h"
#include "core/session/offers/offer_lan.h"
#include "core/session/server_api_access.h"
#include "core/session/server_signal/recv_subscriptions.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/store_file.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/server_api_error.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::session {
namespace offer_inbox_detail {

using namespace offer_support;

// Both in milliseconds: an accepted account is remembered for 120 s, an accepted pair of account
// and transfer for 600 s. An entry exactly as old as its window still counts, since the age checks
// use a strict `>`.
constexpr std::int64_t kAcceptedAccountWindowMs = 120'000;
constexpr std::int64_t kAcceptedTransferWindowMs = 600'000;
constexpr std::size_t kMaxGroupNameBytes = 256;


// Removes the entries older than `window_ms` before `now`.
void drop_older(CappedOrderedMap<std::int64_t>& m, std::int64_t now, std::int64_t window_ms) {
  // The keys are collected first and erased after the walk, so the map does not change under
  // for_each. With a window of 120,000 and `now` at 500,000, an entry from 380,000 stays and one
  // from 379,999 goes. A time ahead of `now` gives a negative age and stays.
  std::vector<std::string> old;
  m.for_each([&](std::string_view k, std::int64_t at) {
    if (now - at > window_ms) old.emplace_back(k);
  });
  for (const auto& k : old) m.erase(k);
}

// An empty string passes, so the caller has to check the length as well.
bool is_lower_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The group of an offer as the front end may show it: an id of 16 or 32
// lower-case hex characters, a name of at most 256 bytes cut on a character.
std::optional<std::pair<std::string, std::string>> sanitize_group_tag(const offers::GroupTag& g) {
  if ((g.id.size() != 16 && g.id.size() != 32) || !is_lower_hex(g.id)) return std::nullopt;
  std::string name = g.name;
  if (name.size() > kMaxGroupNameBytes) {
    // name[cut] is the first byte to be dropped; while it is a UTF-8 continuation byte (10xxxxxx)
    // the cut would split a character, so it moves back. A three-byte character at bytes 255 to
    // 257 moves the cut from 256 to 255 and is dropped whole. The name is longer than the limit
    // here, so name[cut] is within it.
    std::size_t cut = kMaxGroupNameBytes;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return std::make_pair(g.id, std::move(name));
}

// An account with no contact entry counts as not blocked.
bool sender_blocked_here(CoreSession& core, std::string_view account) {
  auto contact = core.friends().contacts.with(
      [&](const friends::ContactStore& s) { return friends::synced_contact_of(s.fields, account); });
  return contact && contact->level == ContactLevel::Blocked;
}

// `deadline_ms` is taken when the offer surfaces, not when the task first runs.
boost::asio::awaitable<void> offer_dismiss_expire(std::weak_ptr<CoreSession> weak, std::string offer_id,
                                                  std::uint64_t deadline_ms) {
  const WaitClock* clock = nullptr;
  // The core is held only to fetch the clock and again after the sleep, so a waiting expiry does
  // not keep a session alive for the whole time-to-live. If the core is gone by either point, the
  // task ends without effect.
  if (auto core = weak.lock()) clock = &offer_wait_clock(*core);
  if (!clock) co_return;
  co_await clock->sleep_until(deadline_ms);
  if (auto core = weak.lock()) dismiss_or_reprompt_offer(*core, offer_id, "expired");
}

void start_ttl(CoreSession& core, const std::string& offer_id) {
  const auto ttl = offer_book(core).timings.with([](const offers::OfferTimings& t) { return t.offer_ttl_ms; });
  const std::uint64_t deadline = offer_wait_clock(core).mono_ms() + ttl;
  auto task = core.runtime()->spawn(offer_dismiss_expire(core.weak_from_this(), offer_id, deadline));
  offer_book(core).ttl_tasks.with([&](CappedOrderedMap<JoinHandle>& tasks) {
    // An expiry that has run leaves its finished handle in the map. These are swept before the
    // size check, so that only prompts still waiting take up room.
    std::vector<std::string> done;
    tasks.for_each([&](std::string_view id, const JoinHandle& h) {
      if (h.is_finished()) done.emplace_back(id);
    });
    for (const auto& id : done) tasks.erase(id);
    // A new id needs free room, but an offer prompted again may replace its own handle even when
    // the map is full.
    if (tasks.size() < offers::kOfferFactsCap || tasks.contains(offer_id)) {
      tasks.insert(offer_id, std::move(task));
    } else {
      // The offer stays prompted until it is answered or dismissed otherwise.
      task.abort();
    }
  });
}

void auto_accept_offer(CoreSession& core, const std::string& offer_id) {
  // The listener has already been told of the offer by now and may have answered it.
  if (is_offer_answered(core, offer_id)) return;
  auto& b = offer_book(core);
  const std::uint32_t cap = b.timings.with([](const offers::OfferTimings& t) { return t.auto_accept_in_flight_cap; });
  // The slot is taken by adding first and looking at the earlier value, so two callers cannot both
  // get the last one. With a cap of 4, an earlier value of 3 takes the fourth slot; an earlier
  // value of 4 gives it back and leaves the offer prompted.
  if (b.auto_accept_in_flight.fetch_add(1) >= cap) {
    b.auto_accept_in_flight.fetch_sub(1);
    log::warn(kOfferLog, "auto-accept skipped: too many responds in flight (offer stays for manual accept)",
              {{"offer", id_head(offer_id, 8)}});
    return;
  }
  // The watcher gives its slot back through this copy of the book pointer, so it need not lock a
  // core that may be gone by then.
  auto keep = core.offers().book;
  const std::uint64_t limit = b.timings.with([](const offers::OfferTimings& t) { return t.auto_accept_timeout_ms; });
  // The watcher: the answer runs on a worker of its own, and a stuck one
  // gives its slot back after the bound (it runs on, its result dropped).
  auto started = PlainThread::try_start("", [weak = core.weak_from_this(), offer_id, keep, limit] {
    auto answered = run_bounded_worker(
        weak,
        [weak, offer_id]() -> Status {
          auto core = weak.lock();
          // A core that is gone or stopping counts as success, so a shutdown logs no failed
          // answer.
          if (!core || core->stopping()) return {};
          return respond_to_offer(*core, offer_id, true);
        },
        limit);
    // Two layers: `answered` is empty when the limit passed first, while `*answered` holds the
    // error of an answer that did finish.
    if (!answered) {
      log::warn(kOfferLog, "auto-accept respond timed out \xe2\x80\x94 abandoning the worker",
                {{"offer", id_head(offer_id, 8)}, {"timeout_s", limit / 1000}});
    } else if (!*answered) {
      log::warn(kOfferLog, "auto-accept respond failed (friend auto_accept)",
                {{"offer", id_head(offer_id, 8)}, {"error", format_qv_error(answered->error())}});
    }
    // Reached on each of the outcomes above, so the one fetch_add is matched by one fetch_sub.
    keep->auto_accept_in_flight.fetch_sub(1);
  });
  // Without a thread there is no watcher to return the slot. Were it kept, each failed start would
  // lower the number of automatic answers for good.
  if (!started) {
    b.auto_accept_in_flight.fetch_sub(1);
    return;
  }
  started->detach();
}

// Records the answer when it is the first; the prompt's TTL task goes and the
// file is written either way. True when it was the first.
bool record_answer(CoreSession& core, std::string_view offer_id, bool accept) {
  // Looking up and inserting happen in one `with`, so of two answers racing for an offer only one
  // gets true. The first answer stands: a later decline does not overwrite an accept.
  const bool first = core.offers().answered.with([&](offers::AnsweredOffers& a) {
    if (a.find(offer_id)) return false;
    a.insert(std::string(offer_id), offers::AnsweredOffer{accept, offers::AnswerPhase::PendingServer});
    return true;
  });
  // The answer is recorded before the expiry is stopped. An expiry that wakes in between finds the
  // offer answered and leaves it alone; in the other order it could still retract the prompt.
  auto ttl = offer_book(core).ttl_tasks.with([&](CappedOrderedMap<JoinHandle>& t) { return t.take(offer_id); });
  if (ttl) ttl->abort();
  save_answered_offers(core);
  return first;
}

// The pre-authorisation of an accepted transfer: its session skips consent.
void record_offer_preauth(CoreSession& core, std::string_view account, std::string_view transfer) {
  // Without a key nothing is stored, and the log line below says so with `recorded` false.
  const auto key = friends::offer_accept_key(account, transfer);
  if (key) {
    const std::int64_t now = offer_now_ms(core);
    offer_book(core).accepted_transfers.with([&](CappedOrderedMap<std::int64_t>& m) {
      drop_older(m, now, kAcceptedTransferWindowMs);
      m.insert(*key, now);
    });
  }
  log::info(kOfferLog, "transfer accepted \xe2\x80\x94 its own retries and re-dials skip the consent prompt",
            {{"from_account", id_head(account, 8)}, {"transfer", id_head(transfer, 8)}, {"recorded", key.has_value()}});
}

// What an accept leaves besides the answer, so that it can be undone.
struct AcceptMarks {
  // Both fields stay none until their mark is made, and undo_answer leaves the matching map alone
  // for a field that is none.
  std::optional<std::string> preauth_key;
  std::optional<std::string> account;
};

// Turns the facts stored at surfacing into consent marks. Without the sender's account no mark can
// be made; without the session hint only the transfer mark is missing and the account is still
// marked. Neither case stops the accept.
AcceptMarks prepare_accept(CoreSession& core, std::string_view offer_id) {
  AcceptMarks marks;
  auto& b = offer_book(core);
  auto account = offers::offer_fact(b.from_accounts, offer_id);
  if (!account) {
    log::warn(kOfferLog,
              "offer_preauth MISS: no retained sender account for this offer (surfaced in another process / "
              "evicted) \xe2\x80\x94 its data session WILL prompt for consent",
              {{"offer", id_head(offer_id, 8)}});
    return marks;
  }
  log::info(kOfferLog, "offer_preauth recorded for the accepted offer's sender account",
            {{"offer", id_head(offer_id, 8)}, {"from_account", id_head(*account, 8)}});
  if (auto hint = offers::offer_fact(b.hints, offer_id)) {
    record_offer_preauth(core, *account, *hint);
    marks.preauth_key = friends::offer_accept_key(*account, *hint);
  } else {
    log::warn(kOfferLog,
              "offer_preauth MISS: no retained transfer id for this offer (evicted) \xe2\x80\x94 the transfer was NOT "
              "recorded, so its data session WILL prompt for consent",
              {{"offer", id_head(offer_id, 8)}});
  }
  const std::int64_t now = offer_now_ms(core);
  b.accepted_accounts.with([&](CappedOrderedMap<std::int64_t>& m) {
    drop_older(m, now, kAcceptedAccountWindowMs);
    m.insert(*account, now);
  });
  marks.account = std::move(account);
  return marks;
}

// A failed answer leaves nothing behind: neither the answer nor the
// pre-authorisation a sender could still send into without consent.
void undo_answer(CoreSession& core, std::string_view offer_id, const AcceptMarks& marks) {
  // The file is written last, from the list that no longer has the entry, so disk and memory agree
  // again and the offer can be answered anew.
  core.offers().answered.with([&](offers::AnsweredOffers& a) { a.erase(offer_id); });
  auto& b = offer_book(core);
  if (marks.preauth_key) b.accepted_transfers.with([&](CappedOrderedMap<std::int64_t>& m) { m.erase(*marks.preauth_key); });
  if (marks.account) b.accepted_accounts.with([&](CappedOrderedMap<std::int64_t>& m) { m.erase(*marks.account); });
  save_answered_offers(core);
}

// The server leg, bounded on the core's clock: the request runs on a worker
// that holds only the client and the signed body.
Status post_offer_respond(CoreSession& core, std::string_view offer_id, bool accept) {
  // Whatever needs the core (client, identity, signature) is done before the worker starts, so
  // those errors come back at once and as they are.
  auto api = build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto who = server_request_identity(core);
  if (!who) return std::unexpected(std::move(who.error()));
  nlohmann::json body = nlohmann::json::object();
  body["accept"] = accept;
  // The signature covers the method, the path with this offer id and the time in whole seconds
  // (1,700,000,000,500 ms is signed as 1,700,000,000), so the body fits only this one request and
  // must not be reused for another offer.
  auto signed_body = wires::sign_request_body(
      std::move(body), wires::BodySigner{who->account_id, who->device_id, who->signing_seed.key()}, "POST",
      wires::transfer_offer_respond_path(offer_id), offer_now_ms(core) / 1000);
  const std::uint64_t limit = offer_book(core).timings.with([](const offers::OfferTimings& t) { return t.respond_timeout_ms; });
  auto done = run_bounded_worker(
      core.weak_from_this(),
      [api = std::move(*api), id = std::string(offer_id), signed_body = std::move(signed_body)]() -> Status {
        auto replied = api->api_respond_transfer_offer(id, signed_body);
        if (!replied) return std::unexpected(wires::server_error_to_core_error(replied.error()));
        return {};
      },
      limit);
  // Running out of time means only that this side stopped waiting. The worker goes on, and the
  // server may still receive the answer.
  if (!done) return fail(ErrorKind::Transport, "offer respond timed out");
  return std::move(*done);
}

// Hands the accept to `destination`, another device of this account: its
// retained offer line goes there as a delegated offer, which that device
// surfaces and answers at the server by itself. Nothing is recorded unless
// the line got there.
Status redirect_offer(CoreSession& core, std::string_view offer_id, const std::string& destination) {
  if (is_offer_answered(core, offer_id)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("offer {} was already answered on this device", offer_id));
  }
  auto host = nearby::core_nearby_host(core.shared_from_this());
  // An empty destination is refused without asking the host. A failed lookup and a device of
  // another class end in the same error. This device's own id does not get here from
  // respond_to_offer, which treats it as a local answer.
  auto cls = destination.empty() ? Result<std::uint8_t>(fail(ErrorKind::InvalidArgument)) : host->classify_device(destination);
  if (!cls || *cls != nearby::kDeviceClassOwn) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("redirect destination {} is not another device of this account", destination));
  }
  // The frame is copied out, because `held` is valid only inside the `with`, and the book keeps
  // its own. After a failed redirect the offer can be redirected again or answered here.
  auto frame = offer_book(core).frames.with([&](const CappedOrderedMap<wires::TransferOffer>& f) {
    const auto* held = f.find(offer_id);
    return held ? std::optional<wires::TransferOffer>(*held) : std::nullopt;
  });
  if (!frame) return fail(ErrorKind::InvalidArgument, fmt::format("no retained offer {} to redirect", offer_id));
  const std::uint64_t limit = offer_book(core).timings.with([](const offers::OfferTimings& t) { return t.redirect_timeout_ms; });
  auto pushed = run_bounded_worker(
      core.weak_from_this(),
      [weak = core.weak_from_this(), destination, line = wires::ControlMessage(std::move(*frame))]() -> Status {
        return push_offer_line(weak, destination, line);
      },
      limit);
  // A timeout is turned into an ordinary push error, so the check below handles both kinds of
  // failure. The text gives whole seconds: a limit of 2,000 ms reads "2s".
  if (!pushed) {
    log::warn(kOfferLog, "post_accept: attempt abandoned",
              {{"timeout_s", limit / 1000}, {"ceiling_s", limit / 1000}, {"over_ceiling", false}});
    pushed = fail(ErrorKind::Transport, fmt::format("post-accept send attempt timed out after {}s with no progress", limit / 1000));
  }
  if (!*pushed) {
    return fail(ErrorKind::Transport, fmt::format("redirect to {} failed: {}; the offer is still pending", destination,
                                                  format_qv_error(pushed->error())));
  }
  (void)record_answer(core, offer_id, true);
  // Only the answer is recorded on this device, which also ends the prompt's expiry. No consent
  // marks are made, as the other device accepts for itself.
  log::info(kOfferLog, "offer accept redirected to another device of this account",
            {{"offer", id_head(offer_id, 8)}, {"dest", id_head(destination, 8)}});
  return {};
}

// Tries twice, 500 ms apart, and blocks the calling thread meanwhile. A failure is only logged:
// the accept has already reached the server and stands.
void arm_for_receive(CoreSession& core) {
  auto opened = signal_client_or_connect(core);
  if (!opened) {
    log::debug(kOfferLog, "post_accept: retry backoff sleep", {{"backoff_ms", std::uint64_t{500}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    opened = signal_client_or_connect(core);
  }
  if (opened) {
    log::debug(kOfferLog, "post_accept: receiver WS armed for post-accept receive");
  } else {
    log::warn(kOfferLog, "post_accept: receiver WS arm failed after retry (mailbox fallback covers)",
              {{"error", format_qv_error(opened.error())}});
  }
}

}  // namespace offer_inbox_detail

using namespace offer_inbox_detail;

// True for a decline as well as an accept, and from the moment the answer is recorded, before the
// server has confirmed it. A failed answer that is undone makes it false again.
bool is_offer_answered(CoreSession& core, std::string_view offer_id) {
  return core.offers().answered.with([&](const offers::AnsweredOffers& a) { return a.find(offer_id) != nullptr; });
}

std::optional<InboxKeys> inbox_keys(CoreSession& core) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return std::nullopt;
  return InboxKeys{offers::OfferOpener(material->account_secret.key()), identity::key_id_hex(material->device_public)};
}

// An arrival that stops at a missing listener, a blocked sender, unreadable keys or another target
// device leaves no seen mark, so the same offer is examined afresh next time. One that cannot be
// opened or decoded is marked, and later arrivals stop at the first check.
void open_sealed_offers(CoreSession& core, const PendingOfferItem& item, bool check_target_device, bool look_up_names,
                        const InboxKeys* keys) {
  auto listener = offer_listener(core);
  if (!listener) return;
  auto& b = offer_book(core);
  if (b.seen.with([&](const CappedOrderedMap<bool>& s) { return s.contains(item.offer_id); })) return;
  if (is_offer_answered(core, item.offer_id)) return;
  if (sender_blocked_here(core, item.from_account)) {
    log::warn(kOfferLog, "dropping offer: the sender is blocked here", {{"offer", id_head(item.offer_id, 8)}});
    return;
  }
  // Declared at function level because `keys` may point into it until the end.
  std::optional<InboxKeys> own_keys;
  if (!keys) {
    own_keys = inbox_keys(core);
    if (!own_keys) return;
    keys = &*own_keys;
  }
  // The `seen` check at the top is only a shortcut. Two carriers can deliver the same offer at
  // once and both pass it; test and insert in one `with` let just one of them go on to prompt.
  auto mark_seen = [&] {
    return b.seen.with([&](CappedOrderedMap<bool>& s) {
      if (s.contains(item.offer_id)) return false;
      s.insert(item.offer_id, true);
      return true;
    });
  };

  std::optional<offers::OfferPlaintext> plain;
  std::string error;
  auto opened = keys->opener.open(item.sealed);
  if (!opened) {
    error = "offer crypto: " + format_qv_error(opened.error());
  } else if (auto read = offers::read_offer_plaintext(*opened); !read) {
    error = "offer decode: " + read.error();
  } else {
    plain = std::move(*read);
  }
  if (!plain) {
    log::warn(kOfferLog, "dropping undecryptable offer", {{"offer", id_head(item.offer_id, 8)}, {"error", error}});
    (void)mark_seen();
    return;
  }
  // An offer that names no target device passes. The check stands before mark_seen on purpose of
  // order: if the same id later arrives for this device, or delegated by a sibling with the check
  // off, it can still surface.
  if (check_target_device && plain->target_device && *plain->target_device != keys->self_device) {
    log::debug(kOfferLog, "offer targets another device of this account \xe2\x80\x94 not surfaced here",
               {{"offer", id_head(item.offer_id, 8)},
                {"target_device", id_head(*plain->target_device, 8)},
                {"from", id_head(item.from_account, 8)}});
    return;
  }
  if (!mark_seen()) return;

  // The two maps are entered nested, `senders` outside, so the pair is stored as one step. Other
  // code that nests them must keep this order.
  b.senders.with([&](CappedOrderedMap<std::string>& senders) {
    b.from_accounts.with([&](CappedOrderedMap<std::string>& from) {
      senders.insert(item.offer_id, plain->sender_device_id);
      from.insert(item.offer_id, item.from_account);
    });
  });
  b.hints.with([&](CappedOrderedMap<std::string>& h) { h.insert(item.offer_id, plain->session_hint); });
  // The line redirect_offer will send, built now while the sealed bytes are at hand. It is marked
  // delegated from the start, since a redirect is what it is kept for.
  wires::TransferOffer frame;
  frame.offer_id = item.offer_id;
  frame.from_account = item.from_account;
  // Without the test a negative size would wrap when cast: -5 would become
  // 18,446,744,073,709,551,611.
  frame.total_size = item.total_size < 0 ? 0 : static_cast<std::uint64_t>(item.total_size);
  frame.sealed_payload = crypto::base64url_encode(item.sealed);
  frame.delegated = true;
  b.frames.with([&](CappedOrderedMap<wires::TransferOffer>& f) { f.insert(item.offer_id, std::move(frame)); });

  IncomingOfferRecord record;
  record.offer_id = item.offer_id;
  record.sender_account_id = item.from_account;
  if (look_up_names) {
    record.sender_user_name = nearby::contact_handle_of(core, item.from_account);
    // The friend label comes first, then the user name, then an empty string.
    record.sender_display_name =
        nearby::friend_label_of(core, item.from_account).value_or(record.sender_user_name.value_or(std::string()));
  }
  const auto gate = friends::friend_offer_gate(core, std::string_view(item.from_account), look_up_names, std::nullopt, {});
  for (const auto& f : plain->files) record.files.push_back(IncomingOfferFile{f.name, f.size});
  // A malformed tag leaves the record without a group; the offer is still shown.
  if (plain->group) record.group = sanitize_group_tag(*plain->group);
  record.total_size = item.total_size < 0 ? 0 : static_cast<std::uint64_t>(item.total_size);
  listener->on_incoming_offer(record);
  // If the listener answered inside its call, there was no expiry to abort yet. The one started
  // here then finds the offer answered and does nothing.
  start_ttl(core, item.offer_id);
  // All three must hold: the gate applied, the friend has auto-accept on and the friend graph is
  // fresh. It comes after the prompt and its expiry are in place, so an offer turned away at the
  // cap simply waits for the user.
  if (gate.applied && gate.friend_auto_accept && gate.graph_fresh) auto_accept_offer(core, item.offer_id);
}

// The order matters. Key store and, for an accept, the download folder are checked before
// record_answer, so their failure leaves nothing to undo. The answer is recorded before anything
// is sent, so a second answer arriving meanwhile stops there and sends nothing.
Status respond_to_offer(CoreSession& core, std::string_view offer_id, bool accept,
                        const std::optional<std::string>& destination) {
  auto material = identity::keystore_identity_material(core.keystore());
  if (!material) return std::unexpected(std::move(material.error()));
  const std::string self = identity::key_id_hex(material->device_public);
  // This device's own id means a plain local answer. An empty string is still a destination: it
  // goes to redirect_offer and is refused there.
  if (destination && *destination != self) {
    if (!accept) return fail(ErrorKind::InvalidArgument, "a declined offer cannot be redirected to another device");
    return redirect_offer(core, offer_id, *destination);
  }
  if (accept) {
    if (auto dir = sessions::receive_dir_for_offer(core); !dir) return std::unexpected(std::move(dir.error()));
  }
  if (!record_answer(core, offer_id, accept)) {
    log::info(kOfferLog, "offer already answered on this device \xe2\x80\x94 ignoring the second answer",
              {{"offer", id_head(offer_id, 8)}});
    return {};
  }
  const std::string_view status = accept ? "accepted" : "declined";
  push_offer_answer(core, offer_id, status);
  // The BLE leg: whether the answer reached the sender's device there decides
  // whether a failed server leg may keep it.
  bool reached_over_ble = false;
  if (auto sender = offers::offer_fact(offer_book(core).senders, offer_id)) {
    reached_over_ble = send_offer_over_ble(core, *sender, offer_respond_message(offer_id, status));
  }
  AcceptMarks marks;
  // The marks are in place before the server leg, so a sender that starts on the server's word
  // already finds its transfer accepted here. They are kept in `marks` in case that leg fails.
  if (accept) marks = prepare_accept(core, offer_id);
  auto served = post_offer_respond(core, offer_id, accept);
  if (!served) {
    push_offer_answer(core, offer_id, status, /*via_relay=*/true);
    // The sender already has the answer, so undoing it would leave the two sides disagreeing. The
    // caller gets success and the consent marks stay, but the arming further down is skipped on
    // this path.
    if (reached_over_ble) {
      log::warn(kOfferLog, "server respond leg failed after the answer reached the sender over BLE \xe2\x80\x94 keeping the answer",
                {{"offer", id_head(offer_id, 8)}, {"error", format_qv_error(served.error())}});
      return {};
    }
    undo_answer(core, offer_id, marks);
    return served;
  }
  if (accept) {
    arm_for_receive(core);
    // The sender's device may reach this one only over the relay.
    arm_offer_sender_subscription(core, offer_id);
  }
  return {};
}

// Takes the key made by friends::offer_accept_key from account and transfer, not an account id.
// Accepted at 1,000,000, a transfer is still found at 1,600,000 and no longer at 1,600,001. Stale
// entries are only passed over here; the next recorded accept removes them.
std::optional<std::uint64_t> offer_transfer_accepted_at(CoreSession& core, std::string_view accept_key) {
  const std::int64_t now = offer_now_ms(core);
  return offer_book(core).accepted_transfers.with(
      [&](const CappedOrderedMap<std::int64_t>& m) -> std::optional<std::uint64_t> {
        const auto* at = m.find(accept_key);
        if (!at || now - *at > kAcceptedTransferWindowMs) return std::nullopt;
        return static_cast<std::uint64_t>(*at);
      });
}

bool offer_account_recently_accepted(CoreSession& core, std::string_view account) {
  const std::int64_t now = offer_now_ms(core);
  // Stale entries go as they are asked about, so the map holds only live ones.
  return offer_book(core).accepted_accounts.with([&](CappedOrderedMap<std::int64_t>& m) {
    drop_older(m, now, kAcceptedAccountWindowMs);
    // After the sweep, being in the map is the whole answer: an accept at 10,000 counts up to and
    // including 130,000.
    return m.contains(account);
  });
}

void dismiss_or_reprompt_offer(CoreSession& core, std::string_view offer_id, std::string_view reason) {
  // Ids of 1 to 128 bytes go on; others are dropped before they can become keys in the maps below.
  if (offer_id.empty() || offer_id.size() > 128) return;
  if (is_offer_answered(core, offer_id)) return;
  auto listener = offer_listener(core);
  if (!listener) return;
  auto& b = offer_book(core);
  // The once-only mark is kept for offers that hold a seen mark. An id without one skips this
  // block, and its dismissal goes to the listener without a check for repeats.
  if (b.seen.with([&](const CappedOrderedMap<bool>& s) { return s.contains(offer_id); })) {
    const bool fresh = b.dismissed.with([&](CappedOrderedMap<bool>& d) {
      if (d.contains(offer_id)) return false;
      d.insert(std::string(offer_id), true);
      return true;
    });
    if (!fresh) return;
  }
  log::debug(kOfferLog, "offer dismissed \xe2\x80\x94 retracting the prompt",
             {{"offer", id_head(offer_id, 8)}, {"reason", std::string(reason)}});
  // An expired offer is made ready to be prompted again before anyone hears
  // of the dismissal: the same offer delivered again right after it must
  // prompt, not meet the old prompt's marks.
  if (reason == "expired") {
    const std::uint32_t budget = b.timings.with([](const offers::OfferTimings& t) { return t.reprompt_budget; });
    // Counts the expiries of this offer. With a budget of 3, the first three clear the marks and
    // let the offer prompt again; the fourth gives 4 > 3 and leaves them, so the next arrival
    // stops at `seen`. That makes four prompts in all.
    const std::uint32_t count = b.reprompts.with([&](CappedOrderedMap<std::uint32_t>& r) {
      const auto* held = r.find(offer_id);
      const std::uint32_t next = held ? *held + 1 : 1;
      r.insert(std::string(offer_id), next);
      return next;
    });
    if (count > budget) {
      log::debug(kOfferLog, "offer re-prompt budget spent \xe2\x80\x94 leaving it consumed", {{"offer", id_head(offer_id, 8)}});
    } else {
      b.seen.with([&](CappedOrderedMap<bool>& s) { s.erase(offer_id); });
      b.dismissed.with([&](CappedOrderedMap<bool>& d) { d.erase(offer_id); });
    }
  }
  listener->on_offer_dismissed(offer_id, reason);
}

std::string_view offer_settled_reason(std::string_view status) {
  if (status == "cancelled" || status == "canceled") return "cancelled";
  // This reason takes the re-prompt path in dismiss_or_reprompt_offer, so the server's notice uses
  // up the budget just as the local expiry does.
  if (status == "expired") return "expired";
  return "settled";
}

void save_answered_offers(CoreSession& core) {
  // answered_write is held across both encoding and writing. Otherwise a slower caller could write
  // its older text over a newer one. The answered list itself is released before the disk is
  // touched, so lookups do not wait for it. Callers must not be inside `answered.with` when they
  // call this.
  offer_book(core).answered_write.with([&](std::monostate&) {
    const std::string text =
        core.offers().answered.with([](const offers::AnsweredOffers& a) { return offers::encode_answered_offers(a); });
    // The list in memory stays in force when the write fails, and the caller is not told. The next
    // save writes the whole list again.
    if (auto written = write_store_file(core.data_dir(), offers::kAnsweredOffersFile, text, "write answered offers");
        !written) {
      log::debug(kOfferLog, "persist answered offers failed (best-effort)", {{"error", written.error().text}});
    }
  });
}

}  // namespace qv::session
