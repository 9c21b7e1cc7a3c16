/*
 * Keeps a record of one ICE negotiation and holds the text helpers that take candidate lines and
 * addresses apart. The stack's events arrive as calls on IceTrace, which updates atomic counters
 * and the latest state; several of the calls also print a console line or log a debug event with
 * the time since construction. The selected pair holds strings and can't be atomic, so it sits
 * behind a mutex. The summary at the end reads everything back through the public getters.
 */
#include "core/transports/webrtc/ice_trace.h"

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/transports/webrtc/ice.h"

namespace qv::transports::webrtc {

namespace ice_trace_internal {

constexpr std::string_view kTraceTarget = "qv::transport::webrtc";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Each slot is loaded on its own, so while handlers are running the copy may mix counts from
// slightly different moments.
CandidateCounts load(const std::array<std::atomic<std::uint32_t>, 5>& a) {
  CandidateCounts out{};
  for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i].load();
  return out;
}

}  // namespace ice_trace_internal

using namespace ice_trace_internal;

// The result doubles as the index into the five counters. Unknown or empty text falls to Other, 4,
// so the index stays in range.
CandidateClass candidate_class(std::string_view type) {
  if (type == "host") return CandidateClass::Host;
  if (type == "srflx") return CandidateClass::Srflx;
  if (type == "prflx") return CandidateClass::Prflx;
  if (type == "relay") return CandidateClass::Relay;
  return CandidateClass::Other;
}

// A run of white space separates as one, so in "a  b c" field 1 is "b". The result is a view into
// `line` and is valid only as long as that text.
std::string_view candidate_field(std::string_view line, std::size_t n) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  std::size_t i = 0;
  for (std::size_t field = 0;; ++field) {
    while (i < line.size() && is_space(line[i])) ++i;
    // Also the way out for trailing white space, which doesn't produce an empty last field.
    if (i >= line.size()) return {};
    std::size_t end = i;
    while (end < line.size() && !is_space(line[end])) ++end;
    if (field == n) return line.substr(i, end - i);
    i = end;
  }
}

// Tries field after field until one is "typ". A found field is never empty, so an empty one
// reliably marks the end of the line and stops the loop. When "typ" comes last, the field after it
// is empty and so is the result.
std::string_view candidate_type(std::string_view line) {
  for (std::size_t n = 0;; ++n) {
    const auto f = candidate_field(line, n);
    if (f.empty()) return {};
    if (f == "typ") return candidate_field(line, n + 1);
  }
}

std::string_view address_scope_text(std::string_view address) {
  boost::system::error_code ec;
  // Only parses, with no name lookup; this overload reports a host name through `ec` instead of
  // throwing.
  const auto addr = boost::asio::ip::make_address(std::string(address), ec);
  if (ec) return "unparsed";
  using platform::IpScope;
  switch (platform::classify_ip_scope(addr)) {
    case IpScope::Loopback:
      return "Loopback";
    case IpScope::LinkLocal:
      return "LinkLocal";
    case IpScope::UniqueLocal:
      return "UniqueLocal";
    case IpScope::Shared:
      return "Cgnat";
    case IpScope::Private:
      return "Private";
    // What the classifier puts in none of the scopes above is shown as Global.
    case IpScope::Other:
      return "Global";
  }
  return "unparsed";
}

// The argument order relies on the CandidateClass numbering, Host 0 to Other 4.
std::string counter_text(const CandidateCounts& c) {
  return fmt::format("host={} srflx={} prflx={} relay={} other={}", c[0], c[1], c[2], c[3], c[4]);
}

// The clock is kept by reference and must outlive the trace. Construction sets the zero point for
// every "ms" value.
IceTrace::IceTrace(const Clock& clock, bool has_turn, pair_state::ConsoleSink console)
    : clock_(clock), started_ms_(clock.mono_ms()), has_turn_(has_turn), console_(std::move(console)) {}

std::uint64_t IceTrace::ms() const { return clock_.mono_ms() - started_ms_; }

// Reads type, address, port and protocol out of the candidate line itself. The log carries the
// address's scope, not the address.
void IceTrace::local_candidate(const IceCandidate& c) {
  const auto type = candidate_type(c.candidate);
  ++local_[static_cast<std::size_t>(candidate_class(type))];
  log::debug(kTraceTarget, "ice: local candidate gathered",
             {{"typ", type},
              {"scope", address_scope_text(candidate_field(c.candidate, 4))},
              {"port", candidate_field(c.candidate, 5)},
              {"proto", candidate_field(c.candidate, 2)},
              {"ms", ms()}});
}

void IceTrace::remote_candidate(std::string_view type) { ++remote_[static_cast<std::size_t>(candidate_class(type))]; }

// Adds nothing to the class counters, so a pruned candidate is reported through remote_candidate
// as well to appear in both.
void IceTrace::remote_pruned() { ++pruned_; }

void IceTrace::ice_state(IceConnState s) {
  // The sink runs on the calling thread with no lock held here, so a sink reached from several
  // stack threads has to cope with concurrent calls.
  console_(fmt::format("{}ice state: {}", kWebrtcPrefix, ice_conn_state_name(s)));
  // Stored as the enum's number, which last_ice_state() casts back; an earlier state is
  // overwritten.
  last_ice_ = static_cast<std::uint8_t>(s);
  log::debug(kTraceTarget, "post_accept: ice connection state", {{"state", ice_conn_state_name(s)}, {"ms", ms()}});
}

void IceTrace::gathering_state(IceGatherState s) {
  console_(fmt::format("{}ice gathering: {}", kWebrtcPrefix, ice_gather_state_name(s)));
  // Only completion logs the totals, which cover the local candidates counted up to this call.
  if (s == IceGatherState::Complete) {
    const auto c = local();
    log::debug(kTraceTarget, "ice: gathering complete",
               {{"host", c[0]}, {"srflx", c[1]}, {"prflx", c[2]}, {"relay", c[3]}, {"other", c[4]},
                {"turn", has_turn_}, {"ms", ms()}});
  } else {
    log::debug(kTraceTarget, "ice: gathering state", {{"state", ice_gather_state_name(s)}, {"ms", ms()}});
  }
}

void IceTrace::selected_pair(const SelectedPair& p) {
  {
    // The inner scope releases the lock before the logging below.
    std::lock_guard lock(pair_mu_);
    pair_ = p;
  }
  // Set after the pair is stored: whoever sees paired() true will also get a pair from selected(),
  // as the pair is never cleared.
  paired_ = true;
  log::debug(kTraceTarget, "ice: selected candidate pair",
             {{"local", p.local.type},
              {"local_scope", address_scope_text(p.local.address)},
              {"remote", p.remote.type},
              {"remote_scope", address_scope_text(p.remote.address)},
              {"proto", p.local.protocol},
              {"ms", ms()}});
}

// Returns a copy made under the lock, so a later selected_pair call can't change what the caller
// holds.
std::optional<SelectedPair> IceTrace::selected() const {
  std::lock_guard lock(pair_mu_);
  return pair_;
}

// Printed only; this state is neither stored nor logged, so the summary doesn't show it.
void IceTrace::pc_state(PcState s) { console_(fmt::format("{}pc state: {}", kWebrtcPrefix, pc_state_name(s))); }

// Changes nothing and has no guard against repetition: a second call logs a second summary.
void IceTrace::log_establish_summary(bool opened) const {
  log::debug(kTraceTarget, "ice: establish summary",
             {{"opened", opened},
              {"ice", ice_conn_state_name(last_ice_state())},
              {"paired", paired()},
              {"local", counter_text(local())},
              {"remote", counter_text(remote())},
              {"remote_pruned", pruned()},
              {"ms", ms()}});
}

CandidateCounts IceTrace::local() const { return load(local_); }
CandidateCounts IceTrace::remote() const { return load(remote_); }

std::string_view ice_conn_state_name(IceConnState s) {
  switch (s) {
    case IceConnState::Unspecified:
      return "unspecified";
    case IceConnState::New:
      return "new";
    case IceConnState::Checking:
      return "checking";
    case IceConnState::Connected:
      return "connected";
    case IceConnState::Completed:
      return "completed";
    case IceConnState::Failed:
      return "failed";
    case IceConnState::Disconnected:
      return "disconnected";
    case IceConnState::Closed:
      return "closed";
  }
  // Same fallback as the initial last_ice_ value: a number outside the enum reads "unspecified".
  return "unspecified";
}

std::string_view ice_gather_state_name(IceGatherState s) {
  switch (s) {
    case IceGatherState::New:
      return "new";
    case IceGatherState::Gathering:
      return "gathering";
    case IceGatherState::Complete:
      return "complete";
  }
  // This enum and PcState have no unspecified member, so an unknown number reads "new" in both
  // name functions.
  return "new";
}

std::string_view pc_state_name(PcState s) {
  switch (s) {
    case PcState::New:
      return "new";
    case PcState::Connecting:
      return "connecting";
    case PcState::Connected:
      return "connected";
    case PcState::Disconnected:
      return "disconnected";
    case PcState::Failed:
      return "failed";
    case PcState::Closed:
      return "closed";
  }
  return "new";
}

}  // namespace qv::transports::webrtc
