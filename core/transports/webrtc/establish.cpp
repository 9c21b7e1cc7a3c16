#include "core/transports/webrtc/establish.h"

#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/obs/metrics.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/platform/runtime/abortable_task.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/timeout.h"
#include "core/transports/webrtc/ice.h"
#include "core/transports/webrtc/ice_trace.h"
#include "core/transports/webrtc/peer_filters.h"

namespace qv::transports::webrtc {

namespace asio = boost::asio;

namespace establish_internal {

constexpr std::string_view kTarget = "qv::transport::webrtc";

std::string_view role_name(WebrtcRole r) { return r == WebrtcRole::Offerer ? "Offerer" : "Answerer"; }

std::string seconds_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

QvError transport_error(std::string text) { return QvError{ErrorKind::Transport, std::move(text)}; }

// The state one negotiation's handlers, signalling task and waits share.
struct Negotiation {
  Negotiation(std::shared_ptr<ports::ControlTransport> l, std::string sid, WebrtcRole r, bool relay, const WebrtcEnv& e,
              std::shared_ptr<IceTrace> t)
      : line(std::move(l)), session_id(std::move(sid)), role(r), relay_only(relay), env(e), trace(std::move(t)) {}

  const std::shared_ptr<ports::ControlTransport> line;
  const std::string session_id;
  const WebrtcRole role;
  const bool relay_only;
  const WebrtcEnv env;
  const std::shared_ptr<IceTrace> trace;
  asio::any_io_executor ex;

  std::mutex mu;
  // Open signal: taken once by the first open.
  std::optional<std::shared_ptr<DataChannel>> opened;
  bool open_sent = false;
  // Progress signal: the remote description was applied.
  bool progress = false;
  std::uint64_t progress_ms = 0;
  // The IceGate.
  bool gate_open = false;
  std::vector<IceCandidate> pending;
  // The Answerer's CandidateBudget.
  std::size_t hosts = 0;
  std::size_t srflx = 0;
  // Bumped on every event a wait watches.
  platform::Watch<std::uint64_t> events{0};
  std::uint64_t version = 0;

  void bump() {
    std::uint64_t v;
    {
      std::lock_guard lock(mu);
      v = ++version;
    }
    events.publish(v);
  }

  // Sends on the runtime, in the order asked.
  void post_send(wires::ControlMessage msg) {
    asio::co_spawn(
        ex,
        [line = line, msg = std::move(msg)]() mutable -> asio::awaitable<void> {
          (void)co_await line->send(std::move(msg));
        },
        asio::detached);
  }

  wires::ControlMessage candidate_line(const IceCandidate& c) const { return wires::WebrtcIce{session_id, c}; }

  // The Answerer's budget: whether this candidate is advertised.
  bool within_budget(const IceCandidate& c) {
    std::lock_guard lock(mu);
    if (hosts + srflx >= env.timings.answerer_candidates) return false;
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(std::string(candidate_field(c.candidate, 4)), ec);
    if (!ec && platform::classify_ip_scope(addr) == platform::IpScope::LinkLocal) return false;
    const auto type = candidate_type(c.candidate);
    if (type == "host") {
      if (ec || !addr.is_v4() || hosts >= env.timings.answerer_hosts) return false;
      ++hosts;
      return true;
    }
    if (type == "srflx") {
      ++srflx;
      return true;
    }
    return false;
  }

  void on_local_candidate(const IceCandidate& c) {
    trace->local_candidate(c);
    if (role == WebrtcRole::Answerer && !within_budget(c)) return;
    {
      std::lock_guard lock(mu);
      if (!gate_open) {
        pending.push_back(c);
        return;
      }
    }
    post_send(candidate_line(c));
  }

  void open_gate() {
    std::vector<IceCandidate> taken;
    {
      std::lock_guard lock(mu);
      gate_open = true;
      taken.swap(pending);
    }
    for (const auto& c : taken) post_send(candidate_line(c));
  }
};

// A remote candidate that relay-only drops: an IP address outside the Global scope.
bool pruned_by_relay_only(const IceCandidate& c) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(std::string(candidate_field(c.candidate, 4)), ec);
  return !ec && platform::classify_ip_scope(addr) != platform::IpScope::Other;
}

enum class SignalKind : std::uint8_t { Offer, Answer, Candidate };
struct Signal {
  SignalKind kind;
  std::string sdp;
  IceCandidate candidate;
};

asio::awaitable<Result<Signal>> recv_signal(Negotiation& n) {
  for (;;) {
    auto msg = co_await n.line->recv();
    if (!msg) co_return std::unexpected(std::move(msg.error()));
    if (auto* o = std::get_if<wires::WebrtcOffer>(&*msg); o && o->session_id == n.session_id) {
      co_return Signal{SignalKind::Offer, std::move(o->sdp), {}};
    }
    if (auto* a = std::get_if<wires::WebrtcAnswer>(&*msg); a && a->session_id == n.session_id) {
      co_return Signal{SignalKind::Answer, std::move(a->sdp), {}};
    }
    if (auto* i = std::get_if<wires::WebrtcIce>(&*msg); i && i->session_id == n.session_id) {
      co_return Signal{SignalKind::Candidate, {}, std::move(i->candidate)};
    }
  }
}

bool looks_like_sdp(std::string_view sdp) { return sdp.starts_with("v=0"); }

asio::awaitable<void> signalling_task(std::shared_ptr<Negotiation> n, std::shared_ptr<PeerConnection> pc) {
  bool applied = false;
  std::vector<IceCandidate> early;
  auto apply_early = [&] {
    for (const auto& c : early) (void)pc->add_ice_candidate(c);
    early.clear();
  };
  auto mark_applied = [&] {
    applied = true;
    {
      std::lock_guard lock(n->mu);
      n->progress = true;
      n->progress_ms = n->env.clock->mono_ms();
    }
    n->bump();
  };
  for (;;) {
    auto signal = co_await recv_signal(*n);
    if (!signal) co_return;
    switch (signal->kind) {
      case SignalKind::Offer: {
        if (n->role == WebrtcRole::Offerer || !looks_like_sdp(signal->sdp)) break;
        std::string remote = strip_sdp_candidates(signal->sdp);
        if (!co_await pc->set_remote_description(true, std::move(remote))) co_return;
        mark_applied();
        auto answer = co_await pc->create_answer();
        if (!answer) co_return;
        std::string local = *answer;
        if (!co_await pc->set_local_description(false, std::move(local))) co_return;
        wires::ControlMessage reply = wires::WebrtcAnswer{n->session_id, strip_sdp_candidates(*answer)};
        if (!co_await n->line->send(std::move(reply))) co_return;
        n->open_gate();
        apply_early();
        break;
      }
      case SignalKind::Answer: {
        if (n->role == WebrtcRole::Answerer || !looks_like_sdp(signal->sdp)) break;
        std::string remote = strip_sdp_candidates(signal->sdp);
        if (!co_await pc->set_remote_description(false, std::move(remote))) co_return;
        mark_applied();
        apply_early();
        break;
      }
      case SignalKind::Candidate: {
        const auto& c = signal->candidate;
        n->trace->remote_candidate(candidate_type(c.candidate));
        if (n->relay_only && pruned_by_relay_only(c)) {
          n->trace->remote_pruned();
          break;
        }
        if (applied) {
          (void)pc->add_ice_candidate(c);
        } else if (early.size() < n->env.timings.early_candidates) {
          early.push_back(c);
        }
        break;
      }
    }
  }
}

void install_channel_handlers(const std::shared_ptr<Negotiation>& n, const std::shared_ptr<DataChannel>& ch,
                              const std::shared_ptr<InboundQueue>& inbound) {
  std::weak_ptr<InboundQueue> weak_q = inbound;
  const WebrtcRole role = n->role;
  ch->on_message([weak_q, role](crypto::Bytes m) {
    if (role == WebrtcRole::Offerer) {
      if (m.empty()) {
        log::debug(kTarget, "webrtc sender: inbound envelope", {{"op", "none"}, {"len", 0}});
      } else {
        log::debug(kTarget, "webrtc sender: inbound envelope", {{"op", static_cast<int>(m[0])}, {"len", m.size()}});
      }
    }
    if (auto q = weak_q.lock()) q->push_blocking(std::move(m));
  });
  ch->on_close([console = n->env.console, weak_q] {
    console(fmt::format("{}datachannel: closing", kWebrtcPrefix));
    if (auto q = weak_q.lock()) q->close_sender();
  });
  std::weak_ptr<Negotiation> weak_n = n;
  std::weak_ptr<DataChannel> weak_ch = ch;
  ch->on_open([weak_n, weak_ch] {
    auto n = weak_n.lock();
    auto ch = weak_ch.lock();
    if (!n || !ch) return;
    n->env.console(fmt::format("{}datachannel: open", kWebrtcPrefix));
    {
      std::lock_guard lock(n->mu);
      if (n->open_sent) return;
      n->open_sent = true;
      n->opened = ch;
    }
    n->bump();
  });
}

void install_pc_handlers(const std::shared_ptr<Negotiation>& n, PeerConnection& pc,
                         const std::shared_ptr<platform::Watch<bool>>& ice_failed) {
  std::weak_ptr<Negotiation> weak = n;
  auto trace = n->trace;
  pc.on_ice_connection_state([weak, trace, ice_failed](IceConnState s) {
    trace->ice_state(s);
    if (s == IceConnState::Failed) {
      log::warn(kTarget, "webrtc: ice failed, data path ends (control preserved)", {{"state", "failed"}});
      ice_failed->publish(true);
      if (auto n = weak.lock()) n->bump();
    }
  });
  pc.on_ice_gathering_state([trace](IceGatherState s) { trace->gathering_state(s); });
  pc.on_connection_state([trace](PcState s) { trace->pc_state(s); });
  pc.on_selected_pair([trace](const SelectedPair& p) { trace->selected_pair(p); });
  pc.on_local_candidate([weak](std::optional<IceCandidate> c) {
    if (!c) return;
    if (auto n = weak.lock()) n->on_local_candidate(*c);
  });
}

enum class WaitEnd : std::uint8_t { Opened, OpenClosed, IceFailed, Progress, TimedOut };

}  // namespace establish_internal

using namespace establish_internal;

std::string strip_sdp_candidates(std::string_view sdp) {
  std::string out;
  out.reserve(sdp.size());
  while (!sdp.empty()) {
    const auto nl = sdp.find('\n');
    const auto line = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) out.append(line);
    sdp.remove_prefix(line.size());
  }
  return out;
}

asio::awaitable<Result<EstablishedPeer>> webrtc_establish(const WebrtcEnv& env, std::vector<IceServer> servers,
                                                          std::shared_ptr<ports::ControlTransport> line,
                                                          ports::SessionId session, WebrtcRole role, bool relay_only) {
  auto outer = [](const QvError& inner) {
    return fail(transport_error(fmt::format("no data path (webrtc): {}", format_qv_error(inner))));
  };
  const auto limit = env.timings.negotiation_limit(line->is_ble());
  const std::string summary = ice_server_summary(servers);
  env.console(fmt::format("{}establish: role={} ice servers: {}", kWebrtcPrefix, role_name(role), summary));
  log::debug(kTarget, "post_accept: webrtc negotiation started", {{"role", role_name(role)}, {"ice", summary}});
  auto trace = std::make_shared<IceTrace>(*env.clock, has_turn_server(servers), env.console);
  const bool pc_relay_only = role == WebrtcRole::Offerer && relay_only;
  if (auto policy = check_ice_policy(servers, pc_relay_only, env.console); !policy) co_return outer(policy.error());
  auto built = co_await env.build(std::move(servers), pc_relay_only);
  if (!built) co_return outer(built.error());
  std::shared_ptr<PeerConnection> pc = std::move(*built);

  auto n = std::make_shared<Negotiation>(line, crypto::hex_lower(session), role, relay_only, env, trace);
  n->ex = co_await asio::this_coro::executor;
  auto ice_failed = std::make_shared<platform::Watch<bool>>(false);
  auto inbound = std::make_shared<InboundQueue>(env.timings.inbound_queue);
  install_pc_handlers(n, *pc, ice_failed);

  // Ends a negotiation that failed before its waits: nothing was started.
  auto early_failure = [&](const QvError& inner) {
    pc->on_local_candidate([](std::optional<IceCandidate>) {});
    return outer(inner);
  };

  std::shared_ptr<DataChannel> offered;
  if (role == WebrtcRole::Answerer) {
    std::weak_ptr<Negotiation> weak = n;
    pc->on_data_channel([weak, inbound](std::shared_ptr<DataChannel> ch) {
      auto n = weak.lock();
      if (!n || ch->label() != kDataChannelLabel) return;
      install_channel_handlers(n, ch, inbound);
    });
  } else {
    auto ch = pc->create_data_channel(kDataChannelLabel);
    if (!ch) co_return early_failure(transport_error(fmt::format("webrtc: {}", ch.error().text)));
    offered = *ch;
    install_channel_handlers(n, offered, inbound);
    auto offer = co_await pc->create_offer();
    if (!offer) co_return early_failure(transport_error(fmt::format("webrtc: {}", offer.error().text)));
    std::string local = *offer;
    if (auto set = co_await pc->set_local_description(true, std::move(local)); !set) {
      co_return early_failure(transport_error(fmt::format("webrtc: {}", set.error().text)));
    }
    wires::ControlMessage offer_line = wires::WebrtcOffer{n->session_id, strip_sdp_candidates(*offer)};
    if (auto sent = co_await line->send(std::move(offer_line)); !sent) {
      co_return early_failure(sent.error());
    }
    n->open_gate();
  }

  AbortableTask signalling = spawn_abortable(n->ex, signalling_task(n, pc));

  // The waits: the open signal first, then ICE failure, then progress, then the bound.
  auto wait = [&](bool second) -> asio::awaitable<WaitEnd> {
    const std::uint64_t start = env.clock->mono_ms();
    for (;;) {
      auto sub = n->events.subscribe();
      std::uint64_t deadline;
      {
        std::lock_guard lock(n->mu);
        if (n->opened) co_return WaitEnd::Opened;
        if (ice_failed->get()) co_return WaitEnd::IceFailed;
        if (!second && n->progress) co_return WaitEnd::Progress;
        deadline = (second ? n->progress_ms : start) + static_cast<std::uint64_t>(limit.count());
      }
      if (env.clock->mono_ms() >= deadline) co_return WaitEnd::TimedOut;
      (void)co_await with_timeout(*env.clock, deadline, sub.changed());
    }
  };

  std::optional<QvError> inner;
  WaitEnd end = co_await wait(false);
  if (end == WaitEnd::Progress) {
    end = co_await wait(true);
    if (end == WaitEnd::TimedOut) {
      env.console(fmt::format("{}datachannel did NOT open within {} (from answer/ICE-checking)", kWebrtcPrefix,
                              seconds_text(limit)));
      log::warn(kTarget, "post_accept: webrtc data channel did not open before timeout", {{"timeout_ms", limit.count()}});
      inner = transport_error("webrtc: data channel did not open before timeout");
    }
  } else if (end == WaitEnd::TimedOut) {
    env.console(fmt::format("{}negotiation did NOT complete within {}", kWebrtcPrefix, seconds_text(limit)));
    log::warn(kTarget, "post_accept: webrtc negotiation timed out", {{"timeout_ms", limit.count()}});
    inner = transport_error("webrtc: negotiation did not complete before timeout");
  }
  if (end == WaitEnd::IceFailed) {
    log::warn(kTarget, "post_accept: webrtc ice failed before the data channel opened");
    inner = transport_error("webrtc: ice failed before the data channel opened");
  }
  signalling.abort();
  if (inner) {
    trace->log_establish_summary(false);
    log::warn(kTarget, "post_accept: webrtc establish failed → data-plane torn down (control preserved)",
              {{"role", role_name(role)}, {"error", format_qv_error(*inner)}});
    spawn_close_peer_connection(n->ex, env, pc, inbound);
    co_return outer(*inner);
  }
  trace->log_establish_summary(true);
  std::shared_ptr<DataChannel> channel;
  {
    std::lock_guard lock(n->mu);
    channel = offered ? offered : *n->opened;
    n->opened.reset();
  }
  co_return EstablishedPeer{pc, std::move(channel), inbound, ice_failed, trace};
}

asio::awaitable<void> close_peer_connection(const WebrtcEnv& env, std::shared_ptr<PeerConnection> pc,
                                            std::shared_ptr<InboundQueue> inbound) {
  if (!pc) co_return;
  pc->on_local_candidate([](std::optional<IceCandidate>) {});
  if (inbound) inbound->close_receiver();
  auto done = std::make_shared<platform::Watch<bool>>(false);
  auto sub = done->subscribe();
  auto started = PlainThread::try_start("qv-webrtc-close", [pc, done] {
    pc->close_blocking();
    done->publish(true);
  });
  if (started) {
    started->detach();
    const std::uint64_t deadline = env.clock->mono_ms() + static_cast<std::uint64_t>(env.timings.close_limit.count());
    while (!done->get() && env.clock->mono_ms() < deadline) {
      (void)co_await with_timeout(*env.clock, deadline, sub.changed());
    }
    if (done->get()) co_return;
  }
  env.console(fmt::format("{}pc.close() did not return within {} — abandoning the peer connection (upstream ice-agent "
                          "close deadlock)",
                          kWebrtcPrefix, seconds_text(env.timings.close_limit)));
  log::warn(kTarget, "post_accept: pc close timed out — peer connection abandoned (control untouched)",
            {{"timeout_ms", env.timings.close_limit.count()}});
  obs::bump("webrtc.pc_close_abandoned");
}

void spawn_close_peer_connection(asio::any_io_executor ex, WebrtcEnv env, std::shared_ptr<PeerConnection> pc,
                                 std::shared_ptr<InboundQueue> inbound) {
  asio::co_spawn(
      ex,
      [env = std::move(env), pc = std::move(pc), inbound = std::move(inbound)]() -> asio::awaitable<void> {
        co_await close_peer_connection(env, pc, inbound);
      },
      asio::detached);
}

}  // namespace qv::transports::webrtc
