/*
 * Runs one side of adding a device to an account, as a command-line process. The command line is
 * parsed into a verb and its flags, a session core is opened on the given directory, and the
 * verb's function drives it. Session callbacks arrive through a listener that forwards each to the
 * shell's event output and keeps the first ending in a promise; the verb's function waits on that
 * future, then writes one answer line and returns the exit code. For the two inviting verbs a
 * detached thread feeds approvals from standard input into the session and can end the same
 * promise.
 */
#include "testing/qv-peer/peer_enroll.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/domain/command_error.h"
#include "core/platform/http/http_client_pool.h"
#include "core/services/accounts/account_summary.h"
#include "core/session/core_session.h"
#include "ble/sim/hub/hub_radio.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/enroll/session_enroll.h"
#include "core/session/enroll/session_enroll_ble.h"
#include "core/session/enroll/session_enroll_state.h"
#include "core/session/enroll/session_invite.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/lan_discovery/local_ipv4.h"
#include "desktop/events/enroll_events.h"
#include "testing/qv-peer/peer_line_app.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {
namespace detail_peer_enroll {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// With a beacon every two seconds this spans about five of them, so a few lost ones do not fail
// the join.
constexpr auto kCodeSearch = 10s;
// Running out is no failure: join still answers ok, with "registered" false.
constexpr auto kRegistrationWait = 20s;
// How long the inviter looks for the target among its BLE sightings, and how
// long the target waits for an invite and its join.
constexpr auto kSightingWait = 20s;
// Counted afresh at each wait. With --pair, invited can spend it four times (digits, end of
// pairing, invite, join), so 4 x 60 s = 240 s at the longest.
constexpr auto kInvitedWait = 60s;

enum class EnrollVerb : std::uint8_t { Offer, Join, Invite, Invited };

// A flag's field is set only under the verb that accepts the flag; elsewhere it keeps its default,
// so a verb's function reads just its own fields.
struct EnrollArgs {
  fs::path dir;
  EnrollVerb verb = EnrollVerb::Join;
  bool offer = false;
  std::string visible_key;  // invite: the target's BLE token
  bool pair = false;        // invite, invited: pair over BLE first
  bool replacing = false;   // invited: accept replacing this device's account
  // Absent leaves the session's default listener port in place, while 0 is a real choice, so the
  // two must stay distinguishable.
  std::optional<std::uint16_t> port;
  std::optional<std::string> advertise;
  std::optional<std::string> qr;
  std::optional<std::string> code;
  // Used with --code only; empty when the flag was not given.
  std::string enroll_id;
  std::optional<std::string> server;
  // Installed before the core is opened, so that it is in place for the session's HTTP from the
  // start.
  std::optional<fs::path> ca;
};

// Expects argv as main has it: "enroll" at 1, DIR at 2, the verb at 3, flags from 4. Any unknown
// flag, flag of another verb or missing value gives nullopt, which becomes the usage text and exit
// code 2. A value flag given twice keeps its last value.
std::optional<EnrollArgs> parse(const std::vector<std::string>& argv) {
  if (argv.size() < 4) return std::nullopt;
  EnrollArgs a;
  a.dir = argv[2];
  if (argv[3] == "offer") a.verb = EnrollVerb::Offer;
  else if (argv[3] == "join") a.verb = EnrollVerb::Join;
  else if (argv[3] == "invite") a.verb = EnrollVerb::Invite;
  else if (argv[3] == "invited") a.verb = EnrollVerb::Invited;
  else return std::nullopt;
  a.offer = a.verb == EnrollVerb::Offer;
  const bool join = a.verb == EnrollVerb::Join;
  for (std::size_t i = 4; i < argv.size(); ++i) {
    const bool over_ble = a.verb == EnrollVerb::Invite || a.verb == EnrollVerb::Invited;
    // Flags without a value are taken before the check for a following argument. In "invite
    // --visible-key HEX --pair" the last flag sits at index 6 of 7 arguments, and that check would
    // refuse it.
    if (over_ble && argv[i] == "--pair") {
      a.pair = true;
      continue;
    }
    if (a.verb == EnrollVerb::Invited && argv[i] == "--replacing") {
      a.replacing = true;
      continue;
    }
    if (i + 1 >= argv.size()) return std::nullopt;
    const std::string& key = argv[i];
    // Steps i past the value, so the loop's own increment lands on the next flag.
    const std::string& value = argv[++i];
    if (a.verb == EnrollVerb::Invite && key == "--visible-key") {
      a.visible_key = value;
    } else if (a.offer && key == "--port") {
      const int p = std::atoi(value.c_str());
      // Checked before the narrowing cast: 70000 is refused here instead of wrapping to port 4464.
      if (value.empty() || p < 0 || p > 65535) return std::nullopt;  // 0: any free port
      a.port = static_cast<std::uint16_t>(p);
    } else if (a.offer && key == "--advertise") {
      a.advertise = value;
    } else if (join && key == "--qr") {
      a.qr = value;
    } else if (join && key == "--code") {
      a.code = value;
    } else if (join && key == "--enroll-id") {
      a.enroll_id = value;
    } else if (join && key == "--server") {
      a.server = value;
    } else if (join && key == "--ca") {
      a.ca = value;
    } else {
      return std::nullopt;
    }
  }
  // Equal means both or neither were given; a join needs exactly one of them to know which offer
  // it answers.
  if (join && a.qr.has_value() == a.code.has_value()) return std::nullopt;
  // Without the token there is nothing to match a sighting against. An empty value is refused like
  // a missing flag.
  if (a.verb == EnrollVerb::Invite && a.visible_key.empty()) return std::nullopt;
  return a;
}

// How an enrollment ended, for the last line.
using Outcome = Result<std::monostate>;

// The shell's events, and the first outcome kept for the answer.
class OutcomeListener final : public enroll::EnrollListener {
 public:
  // The line writer is shared with the answer, so events and the final line go through the same
  // object.
  explicit OutcomeListener(std::shared_ptr<LineWriter> lines)
      : shell_(std::make_shared<LineAppHandle>(std::move(lines))) {}
  // Call once per listener: a promise hands out its future a single time and throws on the second
  // request. The same holds for invite().
  std::future<Outcome> outcome() { return done_.get_future(); }

  void on_sas_ready(const std::string& id, const std::vector<std::string>& sas) override { shell_.on_sas_ready(id, sas); }
  // The event is forwarded before the outcome is set. Setting it wakes the thread that prints the
  // answer, so the reverse order could put the event after the line that must come last.
  void on_enrollment_completed(const std::string& id, const identity::SignedCertBody& cert) override {
    shell_.on_enrollment_completed(id, cert);
    end(std::monostate{});
  }
  void on_enrollment_failed(const std::string& id, const QvError& e) override {
    shell_.on_enrollment_failed(id, e);
    end(std::unexpected(e));
  }
  void on_enrollment_aborted(const std::string& id, const std::string& reason) override {
    shell_.on_enrollment_aborted(id, reason);
    // Only the exact reason "cancelled" counts as a cancellation; any other reason is reported as
    // a failed verification with the reason in its text.
    end(reason == "cancelled" ? fail(ErrorKind::Cancelled)
                              : fail(ErrorKind::VerificationFailed, "enrollment aborted: " + reason));
  }
  void on_enrollment_invite(const std::string& id, const std::string& name, const std::string& type,
                            const std::string& account) override {
    shell_.on_enrollment_invite(id, name, type, account);
    // Later invites are still shown as events, but their ids are dropped: a second set_value would
    // throw, and the waiter answers just one.
    std::call_once(invite_once_, [&] { invited_.set_value(id); });
  }
  // The enroll id of the first invite heard.
  std::future<std::string> invite() { return invited_.get_future(); }
  void end(Outcome o) {
    // A callback and the end of standard input may both arrive, on different threads. The first
    // one decides and the rest are ignored, as a promise can be set only once.
    std::call_once(once_, [&] { done_.set_value(std::move(o)); });
  }

 private:
  desktop::ShellEnrollListener shell_;
  std::once_flag once_;
  std::promise<Outcome> done_;
  std::once_flag invite_once_;
  std::promise<std::string> invited_;
};

// Writes the last line and returns the matching exit code, 0 or 1. The ok text is spliced in
// unquoted, so it must already be valid JSON, as device_summary makes it.
int answer(const std::shared_ptr<LineWriter>& lines, const Result<std::string>& r) {
  if (r) {
    lines->write("{\"ok\":" + *r + "}");
    return 0;
  }
  lines->write("{\"err\":" + command_error_object_json(command_error_from_qv_error(r.error())) + "}");
  return 1;
}

// An id the session does not have becomes an empty string, so the three keys are present in every
// answer.
std::string device_summary(session::CoreSession& core) {
  const auto summary = accounts::account_summary(core);
  auto account = core.identity().current_account_id();
  auto device = core.identity().current_device_id();
  return nlohmann::json{{"account_id", account ? account->text() : std::string()},
                        {"device_id", device ? device->text() : std::string()},
                        {"registered", summary.registered}}
      .dump();
}

// Reads {"approve":[...]} lines until standard input ends, which cancels.
using Approve = Status (*)(session::CoreSession&, std::string_view, std::vector<std::string>);

// Runs on a detached thread, hence the weak session pointer: a thread blocked in a read must not
// keep the session alive. The listener is held strongly so its promise outlives the verb's
// function. The function pointer lets the network and BLE offers share this loop.
void read_approvals(std::weak_ptr<session::CoreSession> weak, std::string enroll_id,
                    std::shared_ptr<OutcomeListener> listener, Approve approve) {
  for (std::string line; std::getline(std::cin, line);) {
    // Parsing without exceptions yields a discarded value for bad text, which is not an object, so
    // a malformed line is skipped and reading goes on.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.contains("approve") || !j["approve"].is_array()) continue;
    std::vector<std::string> words;
    for (const auto& w : j["approve"]) {
      if (w.is_string()) words.push_back(w.get<std::string>());
    }
    // Locked anew for each line and released at the end of the round, so the session is held only
    // while an approval is passed on. Once it is gone there is nothing left to approve or cancel.
    auto core = weak.lock();
    if (!core) return;
    // A refused approval does not end the enrollment; it is noted on standard error and the next
    // line may try again.
    if (auto s = approve(*core, enroll_id, std::move(words)); !s)
      std::fprintf(stderr, "qv-peer: approve: %s\n", format_qv_error(s.error()).c_str());
  }
  // Has no effect if the enrollment already ended, since the first outcome stands.
  listener->end(fail(ErrorKind::Cancelled));
}

// Takes the shared pointer, not a reference, because the approval thread needs a weak pointer made
// from it.
int offer(const std::shared_ptr<session::CoreSession>& shared, const EnrollArgs& a,
          const std::shared_ptr<LineWriter>& lines) {
  session::CoreSession& core = *shared;
  auto listener = std::make_shared<OutcomeListener>(lines);
  auto outcome = listener->outcome();
  std::string ip = a.advertise.value_or("");
  // The address joiners are told to reach: --advertise if given, else the probed local IPv4, else
  // loopback, which serves a joiner on the same host only.
  if (ip.empty()) ip = lan::probe_local_ipv4().transform(lan::ipv4_text).value_or("127.0.0.1");
  auto live = session::start_enrollment_offer(core, listener, ip);
  if (!live) return answer(lines, std::unexpected(live.error()));
  lines->write(nlohmann::json{{"offer", {{"url", (*live)->url}, {"code", (*live)->code}, {"enrollId", (*live)->enroll_id_hex()}}}}.dump());
  // Detached: it blocks in a read of standard input until that ends.
  std::thread(read_approvals, std::weak_ptr<session::CoreSession>(shared), (*live)->enroll_id_hex(), listener,
              &session::approve_enrollment_joiner)
      .detach();
  // Waits without a time limit: a listener callback or the end of standard input releases it.
  const Outcome o = outcome.get();
  // Comes before the outcome is looked at, so the offer is taken down after a failure or a cancel
  // too.
  session::stop_live_enroll_offer(core);
  if (!o) return answer(lines, std::unexpected(o.error()));
  return answer(lines, device_summary(core));
}

// Needs no approval input: the words are approved at the offering end, and this side just waits
// for the outcome.
int join(session::CoreSession& core, const EnrollArgs& a, const std::shared_ptr<LineWriter>& lines) {
  auto listener = std::make_shared<OutcomeListener>(lines);
  auto outcome = listener->outcome();
  // A placeholder, since a result must hold something; both branches below overwrite it or return.
  Result<std::string> started = fail(ErrorKind::Internal, "no join");
  if (a.qr) {
    started = session::begin_enrollment_from_qr(core, listener, *a.qr);
  } else {
    // Set before discovery starts, so that the first beacon heard is already reported.
    session::set_enroll_offer_seen_listener(
        core, std::make_shared<desktop::ShellEnrollOfferSeenListener>(std::make_shared<LineAppHandle>(lines)));
    if (auto s = session::start_enroll_discovery(core); !s) return answer(lines, std::unexpected(s.error()));
    // The offer's beacon comes every two seconds: the code is tried until one
    // was heard that matches it.
    const auto end = std::chrono::steady_clock::now() + kCodeSearch;
    for (;;) {
      started = session::begin_enrollment_from_code(core, listener, *a.code, a.enroll_id);
      // Only this error means "not heard yet" and is worth another try; success or a different
      // error leaves the loop at once. The match is on the error's text, so rewording that message
      // in the session code would end the retries after the first attempt.
      const bool unheard = !started && started.error().text.starts_with("no enrollment offer matches that code");
      // The deadline is checked after an attempt, so the code is tried at least once, and the last
      // error is the one reported.
      if (!unheard || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(100ms);
    }
    // Reached with or without a match; the enrollment itself no longer needs the beacons.
    session::stop_enroll_discovery(core);
  }
  if (!started) return answer(lines, std::unexpected(started.error()));
  const Outcome o = outcome.get();
  if (!o) return answer(lines, std::unexpected(o.error()));
  if (a.server) {
    const auto end = std::chrono::steady_clock::now() + kRegistrationWait;
    // Registration follows the join on its own, so it is polled for. Without --server there is no
    // wait and the summary shows the state as it is.
    while (!accounts::account_summary(core).registered && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100ms);
  }
  return answer(lines, device_summary(core));
}

// A pairing over BLE as a test host's user plays it: the digits shown are
// printed ({"pairingSas":[...]}) and confirmed as they stand (the test
// compares both ends' lines).
class ConfirmingPairing final : public pairing::PairingListener {
 public:
  // What confirming needs: the digits are handed back under the pairing id they were shown for.
  // The device id is kept for checking the link afterwards.
  struct Shown {
    std::string pairing_id;
    std::string device_id;  // the peer's
    std::vector<std::string> digits;
  };
  explicit ConfirmingPairing(std::shared_ptr<LineWriter> lines) : lines_(std::move(lines)) {}
  std::future<Shown> shown() { return shown_.get_future(); }
  std::future<Status> ended() { return ended_.get_future(); }

  void on_sas_ready(const std::string& id, const std::string& device, const std::vector<std::string>& sas) override {
    // Printed before the promise is set, so the digits are on record before the waiting thread
    // confirms them.
    lines_->write(nlohmann::json{{"pairingSas", sas}}.dump());
    std::call_once(shown_once_, [&] { shown_.set_value({id, device, sas}); });
  }
  void on_waiting(const std::string&, const std::string&) override {}
  void on_verified(const std::string&, const std::string&) override { end(Status{}); }
  void on_failed(const std::string&, const pairing::PairingError& e) override {
    end(fail(ErrorKind::Transport, "pairing failed: " + e.text));
  }
  void on_state_changed(const std::string&, const std::string&) override {}

 private:
  void end(Status s) {
    // Verified and failed both lead here; the first of them is the pairing's result.
    std::call_once(ended_once_, [&] { ended_.set_value(std::move(s)); });
  }
  std::shared_ptr<LineWriter> lines_;
  std::once_flag shown_once_, ended_once_;
  std::promise<Shown> shown_;
  std::promise<Status> ended_;
};

// Pairs over BLE: with `token`, picks the device that shows it; without,
// waits to be picked. Ends once the pairing is verified here, with the
// peer's device id.
Result<std::string> pair_over_ble(session::CoreSession& core, const std::shared_ptr<LineWriter>& lines,
                     const std::optional<std::string>& token) {
  auto made = pairing::session_nearby_pairing(core);
  if (!made) return std::unexpected(std::move(made.error()));
  // Both futures are taken and the listener installed before a pairing is begun, so digits shown
  // right away are not missed.
  auto listener = std::make_shared<ConfirmingPairing>(lines);
  auto shown = listener->shown();
  auto ended = listener->ended();
  (*made)->state()->set_pairing_listener(listener);
  // This is the only difference between the two ends: the inviter passes the target's token and
  // starts, the target passes none and goes straight to waiting.
  if (token) {
    if (auto started = (*made)->begin_pairing_over_ble(*token); !started) return std::unexpected(started.error());
  }
  if (shown.wait_for(kInvitedWait) != std::future_status::ready)
    return fail(ErrorKind::Transport, "no pairing digits were shown");
  const ConfirmingPairing::Shown seen = shown.get();
  // Echoes the digits just shown, which confirms this end only; the pairing counts as done once
  // on_verified arrives.
  if (auto s = (*made)->confirm_pairing_sas(seen.pairing_id, seen.digits); !s) return std::unexpected(s.error());
  if (ended.wait_for(kInvitedWait) != std::future_status::ready) return fail(ErrorKind::Transport, "the pairing did not end");
  if (auto s = ended.get(); !s) return std::unexpected(s.error());
  return seen.device_id;
}

// Whether, within the sighting wait, the link up to `device_id` has proven
// that device and its pairing is recorded.
bool paired_link_proven(session::CoreSession& core, const std::string& device_id) {
  // The link and its connection are looked up again in each round, as neither need exist yet when
  // the pairing has just ended. All three must hold in the same round: a connection for the
  // device, proof that it is that device, and a recorded pairing key.
  const auto end = std::chrono::steady_clock::now() + kSightingWait;
  while (std::chrono::steady_clock::now() < end) {
    auto link = ble::session_ble_link(core);
    auto conn = link ? link->lookup_ble_handle(device_id) : std::nullopt;
    if (conn && link->authenticated_conn_matches(*conn, device_id) && session::pairing_key_of(core, device_id)) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// The BLE control plane on the hub's radio (QV_BLE_HUB), seen by everyone.
Result<std::shared_ptr<ble::BleLink>> start_hub_ble(session::CoreSession& core) {
  // Relies on the hub radio that run_enroll_verb puts in the session options for invite and
  // invited.
  auto link = pairing::session_ble_link_with_pairing(core);
  if (!link) return link;
  if (auto s = (*link)->start_ble_control("everyone"); !s) return std::unexpected(s.error());
  return link;
}

// The key of the unified row that lists the device of `visible_key` with a
// BLE address, once one does.
std::optional<std::string> sighted_row(session::CoreSession& core, const std::string& visible_key) {
  const auto end = std::chrono::steady_clock::now() + kSightingWait;
  while (std::chrono::steady_clock::now() < end) {
    // Asks for the routing only if it was made already, and asks again each round until then.
    if (auto routing = nearby::session_nearby_routing_if_made(core)) {
      for (const auto& row : routing->registry().snapshot())
        if (row.ble_token == visible_key && row.ble_addr) return row.key;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// A device of an account invites the nearby device of `visible_key` over
// its BLE offer; the words are approved from standard input.
int invite(const std::shared_ptr<session::CoreSession>& shared, const EnrollArgs& a,
           const std::shared_ptr<LineWriter>& lines) {
  session::CoreSession& core = *shared;
  // unused
  auto listener = std::make_shared<OutcomeListener>(lines);
  auto outcome = listener->outcome();
  if (auto link = start_hub_ble(core); !link) return answer(lines, std::unexpected(link.error()));
  auto url = session::start_enrollment_offer_ble(core, listener);
  if (!url) return answer(lines, std::unexpected(url.error()));
  auto offer = core.enroll_state().ble_offer.with([](const auto& slot) { return slot; });
  lines->write(nlohmann::json{{"offer", {{"url", *url}, {"enrollId", offer->enroll_id_hex()}}}}.dump());
  std::thread(read_approvals, std::weak_ptr<session::CoreSession>(shared), offer->enroll_id_hex(), listener,
              &session::approve_enrollment_joiner_ble)
      .detach();
  auto key = sighted_row(core, a.visible_key);
  if (!key) return answer(lines, fail(ErrorKind::Transport, "the target never showed among the BLE sightings"));
  if (a.pair) {
    auto paired = pair_over_ble(core, lines, a.visible_key);
    if (!paired) return answer(lines, std::unexpected(paired.error()));
    // The invite rides the pairing's link once that link has proven the
    // device it pairs with, as a user's invite after a pairing would.
    if (!paired_link_proven(core, *paired))
      return answer(lines, fail(ErrorKind::Transport, "the paired link never proved the target"));
  }
  if (auto s = session::invite_device_to_account(core, *key); !s) return answer(lines, std::unexpected(s.error()));
  const Outcome o = outcome.get();
  if (!o) return answer(lines, std::unexpected(o.error()));
  return answer(lines, device_summary(core));
}

// A nearby device that accepts the first invite it is shown.
int invited(session::CoreSession& core, const EnrollArgs& a, const std::shared_ptr<LineWriter>& lines) {
  auto listener = std::make_shared<OutcomeListener>(lines);
  auto outcome = listener->outcome();
  auto heard = listener->invite();
  session::register_enrollment_invite_listener(core, listener);
  auto link = start_hub_ble(core);
  if (!link) return answer(lines, std::unexpected(link.error()));
  if (a.pair) {
    // A device to be paired is one its user made visible nearby.
    (*link)->set_nearby_visible(true);
    if (auto made = pairing::session_nearby_pairing(core)) (*made)->state()->set_visibility_hook([] { return true; });
  }
  lines->write(nlohmann::json{{"ready", true}, {"visibleKey", (*link)->identity().visible_key_hex.value_or("")}}.dump());
  if (a.pair) {
    if (auto paired = pair_over_ble(core, lines, std::nullopt); !paired)
      return answer(lines, std::unexpected(paired.error()));
  }
  if (heard.wait_for(kInvitedWait) != std::future_status::ready)
    return answer(lines, fail(ErrorKind::Transport, "no invite came"));
  const std::string id = heard.get();
  Status accepted = a.replacing ? session::decide_enroll_invite(core, id, 2) : session::accept_enrollment_invite(core, id);
  if (!accepted) return answer(lines, std::unexpected(accepted.error()));
  if (outcome.wait_for(kInvitedWait) != std::future_status::ready)
    return answer(lines, fail(ErrorKind::Transport, "the accepted invite did not end"));
  const Outcome o = outcome.get();
  if (!o) return answer(lines, std::unexpected(o.error()));
  return answer(lines, device_summary(core));
}

}  // namespace detail_peer_enroll

int run_enroll_verb(const std::vector<std::string>& argv) {
  using namespace detail_peer_enroll;
  auto args = parse(argv);
  if (!args) {
    std::fprintf(stderr,
                 "qv-peer: usage: qv-peer enroll DIR offer [--port N] [--advertise IP]\n"
                 "       qv-peer enroll DIR join (--qr URL | --code DIGITS [--enroll-id ID]) [--server URL --ca FILE]\n"
                 "       qv-peer enroll DIR invite --visible-key HEX [--pair]\n"
                 "       qv-peer enroll DIR invited [--pair] [--replacing]\n");
    return 2;
  }
  auto lines = stdout_lines();
  std::error_code ec;
  fs::create_directories(args->dir, ec);
  ::chmod(args->dir.c_str(), 0700);
  if (args->ca) platform::set_http_extra_ca_file(*args->ca);
  session::CoreSessionOptions options;
  if (args->port) options.enroll_ports.listener = *args->port;
  const bool nearby = args->verb == EnrollVerb::Invite || args->verb == EnrollVerb::Invited;
  if (nearby) options.ble_radio = ble::hub::hub_radio_maker();
  auto core = open_peer_core(args->dir, std::nullopt, std::nullopt, std::move(options));
  if (!core) return answer(lines, std::unexpected(core.error()));
  if (args->server) (*core)->signal_url_slot().with([&](auto& u) { u = *args->server; });
  int code = 1;
  switch (args->verb) {
    case EnrollVerb::Offer: code = offer(*core, *args, lines); break;
    case EnrollVerb::Join: code = join(**core, *args, lines); break;
    case EnrollVerb::Invite: code = invite(*core, *args, lines); break;
    case EnrollVerb::Invited: code = invited(**core, *args, lines); break;
  }
  core->reset();
  std::fflush(stdout);
  // The approval reader may still block on standard input: end here.
  std::_Exit(code);
}

}  // namespace qv::peer
