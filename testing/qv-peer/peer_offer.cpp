/*
 * Runs one device of an offer exchange from the command line. After parsing, create makes an offer
 * and follows it to its end, while beat starts a receiver and answers what it is offered.
 * PrintingOffers links the core to both: it prints each call, keeps the statuses that create
 * polls, and passes surfaced offers to beat's callback. In both verbs the listener is set before
 * the heartbeat starts, so it is there for the first answered beat. On the way out the heartbeat
 * is stopped before the listener is cleared.
 */
#include "testing/qv-peer/peer_offer.h"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/domain/command_error.h"
#include "core/platform/http/http_client_pool.h"
#include "core/session/core_session.h"
#include "core/session/offers/offer_inbox.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/presence/session_presence.h"
#include "testing/qv-peer/peer_lines.h"
#include "testing/qv-peer/peer_road.h"

namespace qv::peer {
namespace detail_peer_offer {

namespace fs = std::filesystem;

struct OfferArgs {
  fs::path dir;
  std::string verb;
  std::vector<std::string> operands;
  std::optional<std::string> server;
  std::optional<fs::path> ca;
  std::optional<std::string> device;
  std::string answer = "none";
  std::optional<fs::path> download;
  std::uint32_t wait_s = 60;
  std::optional<std::uint64_t> beat_ms;
};

// Returns nothing for any bad command line, which the caller turns into the usage text and exit
// code 2. Options and operands may be mixed, and a repeated option keeps its last value. An option
// takes the next word whatever it looks like, so "--device --wait" names a device "--wait".
std::optional<OfferArgs> parse(const std::vector<std::string>& argv) {
  if (argv.size() < 4) return std::nullopt;
  OfferArgs a;
  a.dir = argv[2];
  a.verb = argv[3];
  for (std::size_t i = 4; i < argv.size(); ++i) {
    const std::string& o = argv[i];
    const bool has_value = i + 1 < argv.size();
    if (o == "--server" && has_value) {
      a.server = argv[++i];
    } else if (o == "--ca" && has_value) {
      a.ca = argv[++i];
    } else if (o == "--device" && has_value) {
      a.device = argv[++i];
    } else if (o == "--answer" && has_value) {
      a.answer = argv[++i];
    } else if (o == "--download" && has_value) {
      a.download = argv[++i];
    } else if ((o == "--wait" || o == "--beat-ms") && has_value) {
      const std::string& v = argv[++i];
      // Digits only, nine at most: the largest value, 999999999, fits 32 bits, so the conversions
      // cannot throw and the cast cannot wrap. "-1" and "5s" are refused.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) return std::nullopt;
      if (o == "--wait") a.wait_s = static_cast<std::uint32_t>(std::stoul(v));
      else a.beat_ms = std::stoull(v);
    } else if (o.starts_with("--")) {
      // Reached by an unknown option and also by a known one with no value after it, such as a
      // trailing --wait.
      return std::nullopt;
    } else {
      a.operands.push_back(o);
    }
  }
  // The account and at least one file; create() relies on this when it indexes the operands.
  if (a.verb == "create") return a.operands.size() >= 2 ? std::optional(a) : std::nullopt;
  if (a.verb == "beat") {
    const bool known = a.answer == "accept" || a.answer == "decline" || a.answer == "none";
    return known && a.operands.empty() ? std::optional(a) : std::nullopt;
  }
  return std::nullopt;
}

// Prints every offer listener call, keeps the statuses it heard, and hands
// each surfaced offer to `on_incoming`.
class PrintingOffers final : public OfferListener {
 public:
  PrintingOffers(std::shared_ptr<LineWriter> lines, std::function<void(std::string)> on_incoming)
      : lines_(std::move(lines)), on_incoming_(std::move(on_incoming)) {}

  void on_incoming_offer(const IncomingOfferRecord& r) override {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : r.files) files.push_back({{"name", f.name}, {"size", f.size}});
    event("onIncomingOffer", {{"offer_id", r.offer_id}, {"from_account", r.sender_account_id}, {"files", files},
                              {"total_size", r.total_size}});
    // Called after the line is written, so the offer is printed before anything its answer prints.
    // The callback is empty for the create verb.
    if (on_incoming_) on_incoming_(r.offer_id);
  }
  void on_offer_status(std::string_view id, std::string_view status) override {
    {
      // Stored before the notify, so a woken create() finds the new status. The lock is dropped
      // before the write, so slow output does not hold up status_of.
      std::lock_guard l(mu_);
      statuses_[std::string(id)] = std::string(status);
    }
    event("onOfferStatus", {{"offer_id", id}, {"status", status}});
    changed_.notify_all();
  }
  void on_transfer_fallback_available(std::string_view id, std::string_view session, std::string_view peer) override {
    {
      std::lock_guard l(mu_);
      fallbacks_.insert(std::string(id));
    }
    event("onTransferFallbackAvailable", {{"offer_id", id}, {"session_id", session}, {"peer_account_id", peer}});
    changed_.notify_all();
  }
  void on_offer_session_started(std::string_view id, std::string_view session) override {
    event("onOfferSessionStarted", {{"offer_id", id}, {"session_id", session}});
  }
  void on_offer_dismissed(std::string_view id, std::string_view reason) override {
    event("onOfferDismissed", {{"offer_id", id}, {"reason", reason}});
  }
  void on_transfer_history_changed() override {
    // Keeps no state: it only wakes create(), which asks the core again whether the offer has
    // ended. The explicit object prints {} where a default json would print null.
    event("onTransferHistoryChanged", nlohmann::json::object());
    changed_.notify_all();
  }

  std::string status_of(const std::string& id) {
    std::lock_guard l(mu_);
    auto it = statuses_.find(id);
    return it == statuses_.end() ? std::string() : it->second;
  }
  bool fallback_for(const std::string& id) {
    std::lock_guard l(mu_);
    return fallbacks_.contains(id);
  }
  // Waits for a change, at most `ms`.
  void wait_change(std::uint32_t ms) {
    std::unique_lock l(mu_);
    // No predicate, so it may wake early or miss a change made just before the wait. The caller
    // has to check again after each return and keep `ms` short.
    changed_.wait_for(l, std::chrono::milliseconds(ms));
  }

 private:
  void event(std::string_view name, nlohmann::json payload) {
    lines_->write(nlohmann::json{{"event", name}, {"payload", std::move(payload)}}.dump());
  }
  std::shared_ptr<LineWriter> lines_;
  std::function<void(std::string)> on_incoming_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> statuses_;
  std::set<std::string> fallbacks_;
};

// Writes the verb's last line and returns its exit code. The text in r is pasted in as it is, so
// it must already be JSON: "null" gives {"ok":null}.
int answer_line(LineWriter& lines, const Result<std::string>& r) {
  if (r) {
    lines.write("{\"ok\":" + *r + "}");
    return 0;
  }
  lines.write("{\"err\":" + command_error_object_json(command_error_from_qv_error(r.error())) + "}");
  return 1;
}

Status start_presence(session::CoreSession& core, const OfferArgs& a) {
  presence::PresenceTimings timings;
  if (a.beat_ms) {
    timings.beat_ms = *a.beat_ms;
    // Keeps the jitter to a quarter of a shortened beat: --beat-ms 400 allows at most 100 ms. A
    // smaller default stays as it is.
    timings.jitter_ms = std::min<std::uint64_t>(timings.jitter_ms, *a.beat_ms / 4);
  }
  auto presence = session::install_session_presence(core, timings);
  return presence->start_heartbeat();
}

// Waits for the first answered beat, so that this device knows its siblings'
// LAN candidates before it offers.
bool first_beat(session::CoreSession& core, std::uint32_t wait_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s);
  // Zero stands for no answered beat yet.
  while (core.account_live_times().last_presence_ping_secs.load() == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Result<std::string> create(session::CoreSession& core, const OfferArgs& a, PrintingOffers& seen) {
  if (auto s = start_presence(core, a); !s) return std::unexpected(std::move(s.error()));
  if (!first_beat(core, a.wait_s)) return fail(ErrorKind::Transport, "offer: no presence answer from the server");
  std::vector<fs::path> paths(a.operands.begin() + 1, a.operands.end());
  auto files = describe_files(core, paths);
  if (!files) return std::unexpected(std::move(files.error()));
  session::CreateOfferRequest request;
  request.to_account = a.operands[0];
  request.files = std::move(*files);
  request.target_device = a.device;
  auto id = session::create_transfer_offer_core(core, std::move(request));
  if (!id) return std::unexpected(std::move(id.error()));
  // The clock starts afresh after the first beat, so with --wait 60 the presence wait and this one
  // can take up to 60 s each.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.wait_s);
  for (;;) {
    const std::string status = seen.status_of(*id);
    const auto ended = session::offer_has_ended(core, *id);
    // "accepted" is not the end, since the files still have to move: it counts as done once the
    // core reports Delivered or a fallback was announced for this offer. Any other status is done
    // when it is terminal.
    const bool done = status == "accepted" ? ended == offers::OfferEnd::Delivered || seen.fallback_for(*id)
                                           : session::is_terminal_offer_status(status);
    // Running out of time is not an error: the last status heard is returned and the exit code is
    // 0.
    if (done || std::chrono::steady_clock::now() > until) {
      return nlohmann::json{{"offer_id", *id}, {"status", status}}.dump();
    }
    seen.wait_change(200);
  }
}

// Doubles as the pause of beat's loop. A timeout gives false; a readable byte is read, dropped and
// also gives false. Only end of input or a read error gives true, so with standard input from
// /dev/null the loop ends at once.
bool stdin_closed_within(std::uint32_t ms) {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(ms)) <= 0) return false;
  char c;
  return ::read(STDIN_FILENO, &c, 1) <= 0;
}

int beat(const OfferArgs& a, const std::shared_ptr<LineWriter>& lines) {
  ReceiveArgs ra;
  ra.data_dir = a.dir;
  ra.download_dir = a.download;
  ra.server = a.server;
  ra.ca = a.ca;
  auto receiver = PeerReceiver::start(ra, lines, /*visible=*/false);
  if (!receiver) return answer_line(*lines, std::unexpected(std::move(receiver.error())));
  auto& core = *(*receiver)->core();
  std::mutex mu;
  std::vector<std::thread> answering;
  const auto answer = a.answer;
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  auto seen = std::make_shared<PrintingOffers>(lines, [&, weak](std::string id) {
    if (answer == "none") return;
    // The answer blocks on the server: never on the thread that surfaced it.
    std::lock_guard l(mu);
    // The thread holds the core weakly and copies what it needs, so it does not keep the session
    // alive and simply returns if it is gone. "none" returned above, so accept being false means
    // decline.
    answering.emplace_back([weak, id, accept = answer == "accept", lines] {
      auto c = weak.lock();
      if (!c) return;
      if (auto s = session::respond_to_offer(*c, id, accept); !s) {
        lines->write(nlohmann::json{{"answer_failed", id}, {"error", format_qv_error(s.error())}}.dump());
      }
    });
  });
  core.set_offer_listener(seen);
  if (auto s = start_presence(core, a); !s) return answer_line(*lines, std::unexpected(std::move(s.error())));
  lines->write((*receiver)->ready_line());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(a.wait_s);
  while (std::chrono::steady_clock::now() < until) {
    if (stdin_closed_within(100)) break;
  }
  core.presence_port()->stop_heartbeat();
  core.set_offer_listener(nullptr);
  {
    std::lock_guard l(mu);
    // Holding mu here cannot deadlock, as the answer threads never take it.
    for (auto& t : answering) t.join();
  }
  // Released only after the joins, so an answer still under way finishes while the receiver
  // exists.
  receiver->reset();
  return answer_line(*lines, std::string("null"));
}

}  // namespace detail_peer_offer

int run_offer_verb(const std::vector<std::string>& argv) {
  using namespace detail_peer_offer;
  auto args = parse(argv);
  if (!args) {
    std::fprintf(stderr,
                 "qv-peer: usage: qv-peer offer DIR (create TO_ACCOUNT FILE... [--device ID] |\n"
                 "         beat [--answer accept|decline|none] [--download D]) [--wait S] [--beat-ms N]\n"
                 "         [--server URL] [--ca FILE]\n");
    return 2;
  }
  auto lines = stdout_lines();
  // Set before either verb opens its core.
  if (args->ca) platform::set_http_extra_ca_file(*args->ca);
  if (args->verb == "beat") return beat(*args, lines);
  auto core = open_peer_core(args->dir);
  if (!core) return answer_line(*lines, std::unexpected(std::move(core.error())));
  // Replaced before create() starts the heartbeat.
  if (args->server) (*core)->signal_url_slot().with([&](auto& u) { u = *args->server; });
  auto seen = std::make_shared<PrintingOffers>(lines, nullptr);
  (*core)->set_offer_listener(seen);
  // The code is kept and not returned at once, so the teardown below runs after a failed create
  // too.
  const int code = answer_line(*lines, create(**core, *args, *seen));
  (*core)->presence_port()->stop_heartbeat();
  (*core)->set_offer_listener(nullptr);
  return code;
}

}  // namespace qv::peer
