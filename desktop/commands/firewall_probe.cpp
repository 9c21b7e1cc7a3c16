/*
 * Finds out which firewall is in charge and whether it lets in all the ports of kFirewallPorts.
 * probe_firewall asks firewalld, then ufw, and turns to nftables only when neither claimed the
 * machine. Tool output goes through the read_ functions, which gather the open ports in a PortSet
 * and leave the verdict to covers_all. Tools are reached through a ToolRunner, and one that gives
 * no result counts as no answer, not as an error.
 */
#include "desktop/commands/firewall_probe.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/utf8.h"

namespace qv::desktop {
namespace {

using PortSet = std::set<std::pair<std::uint16_t, std::string>>;

// Port and protocol must both match: 53317/tcp in the set does not stand in for 53317/udp.
bool covers_all(const PortSet& open) {
  return std::all_of(kFirewallPorts.begin(), kFirewallPorts.end(),
                     [&](const FirewallPort& p) { return open.contains({p.port, std::string(p.proto)}); });
}

std::string_view trim(std::string_view s) { return trim_unicode_space(s); }

// Runs of blanks give no empty words, so column padding does not matter. The words are views into
// `line` and live only as long as its text.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint16_t> port_number(std::string_view s) {
  unsigned v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number: an empty string, "53317x" and 65536 are all refused. The
  // value is read as unsigned first, so the range can be checked before it is narrowed.
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Adds the ports of a ufw "To" field ("53317", "53317/udp", "53317,53319/tcp",
// "53317:53320/udp") that are ours.
void add_ufw_to(std::string_view to, PortSet& open) {
  std::string_view proto;
  if (const auto slash = to.find('/'); slash != std::string_view::npos) {
    proto = to.substr(slash + 1);
    to = to.substr(0, slash);
    // Without a slash `proto` stays empty, which below means both protocols. Any protocol other
    // than udp and tcp adds nothing.
    if (proto != "udp" && proto != "tcp") return;
  }
  while (!to.empty()) {
    const std::size_t comma = to.find(',');
    const std::string_view item = to.substr(0, comma);
    const std::size_t colon = item.find(':');
    const auto lo = port_number(item.substr(0, colon));
    // A single port is a range with equal ends. "53317:53320" gives lo 53317 and hi 53320, and
    // each of our ports from one to the other counts, both ends included.
    const auto hi = colon == std::string_view::npos ? lo : port_number(item.substr(colon + 1));
    if (lo && hi) {
      for (const auto& p : kFirewallPorts) {
        if (p.port >= *lo && p.port <= *hi && (proto.empty() || proto == p.proto)) open.insert({p.port, std::string(p.proto)});
      }
    }
    if (comma == std::string_view::npos) break;
    to.remove_prefix(comma + 1);
  }
}

// Adds the ports an nft match on "udp dport" or "tcp dport" names.
void add_nft_match(const nlohmann::json& match, PortSet& open) {
  if (!match.is_object()) return;
  const auto left = match.find("left");
  const auto right = match.find("right");
  // The JSON comes from another program, so each member is checked for presence and type before
  // use; an unexpected shape adds no port.
  if (left == match.end() || right == match.end() || !left->is_object()) return;
  const auto payload = left->find("payload");
  if (payload == left->end() || !payload->is_object()) return;
  const auto proto = payload->find("protocol");
  const auto field = payload->find("field");
  if (proto == payload->end() || field == payload->end() || !proto->is_string() || *field != "dport") return;
  const std::string protocol = proto->get<std::string>();
  // A missing operator is taken as equality. Others, such as "!=", are skipped, since the ports
  // they name are not the ones they match.
  if (const auto op = match.find("op"); op != match.end() && *op != "==" && *op != "in") return;
  const auto add_range = [&](const nlohmann::json& lo, const nlohmann::json& hi) {
    // Only unsigned numbers pass, which makes the reads as uint64_t below valid.
    if (!lo.is_number_unsigned() || !hi.is_number_unsigned()) return;
    for (const auto& p : kFirewallPorts) {
      if (p.proto == protocol && p.port >= lo.get<std::uint64_t>() && p.port <= hi.get<std::uint64_t>()) {
        open.insert({p.port, protocol});
      }
    }
  };
  const auto add_value = [&](const nlohmann::json& v) {
    if (v.is_number_unsigned()) {
      add_range(v, v);
    } else if (v.is_object()) {
      const auto range = v.find("range");
      if (range != v.end() && range->is_array() && range->size() == 2) add_range((*range)[0], (*range)[1]);
    }
  };
  // The right side is a number, a range or a set of these: {"set": [53317, {"range": [53319,
  // 53320]}]} adds 53317 and then whatever ports of ours lie from 53319 to 53320. The contains
  // check has to come first, because [] on a const object needs the key to exist.
  if (right->is_object() && right->contains("set") && (*right)["set"].is_array()) {
    for (const auto& v : (*right)["set"]) add_value(v);
  } else {
    add_value(*right);
  }
}

std::string text_member(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  // A missing or non-text member reads as empty, so the comparisons in read_nft_ruleset simply
  // fail to match.
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The "53317/udp" form is understood by both firewall-cmd and ufw, so the queries here and the fix
// command share it.
std::string firewall_port_text(const FirewallPort& p) { return std::to_string(p.port) + "/" + std::string(p.proto); }

std::string_view firewall_kind_name(FirewallKind kind) {
  switch (kind) {
    case FirewallKind::Firewalld:
      return "firewalld";
    case FirewallKind::Ufw:
      return "ufw";
    case FirewallKind::Nftables:
      return "nftables";
    case FirewallKind::None:
      break;
  }
  return "none";
}

// Returns nullopt when there is no "Status:" line, which tells probe_firewall that ufw did not
// really answer. That differs from an inactive ufw, which gives a status with active false.
std::optional<UfwStatus> read_ufw_status(std::string_view text) {
  std::optional<UfwStatus> status;
  PortSet open;
  bool in_rules = false;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = trim(text.substr(0, nl));
    // `line` is already taken and views the same buffer, so shortening `text` does not disturb it.
    // The last line may lack a line feed.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.starts_with("Status:")) {
      const std::string_view value = trim(line.substr(7));
      status = UfwStatus{value == "active", false};
      continue;
    }
    if (!status) continue;
    if (line.starts_with("--")) {
      // The dashes under the column titles start the rules; lines before them are not read as
      // rules.
      in_rules = true;
      continue;
    }
    if (!in_rules) continue;
    const auto w = words(line);
    // "To [(v6)] [on IFACE] ACTION [IN] From": the action decides.
    const auto action = std::find_if(w.begin(), w.end(), [](std::string_view x) {
      return x == "ALLOW" || x == "DENY" || x == "REJECT" || x == "LIMIT";
    });
    if (w.empty() || action == w.end() || *action != "ALLOW") continue;
    // "ALLOW OUT" concerns outgoing traffic and opens nothing for incoming packets. A plain
    // "ALLOW" and "ALLOW IN" both go on.
    if (std::next(action) != w.end() && *std::next(action) == "OUT") continue;
    add_ufw_to(w.front(), open);
  }
  if (status && status->active) status->all_ports_allowed = covers_all(open);
  return status;
}

bool read_ufw_conf_enabled(std::string_view text) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.starts_with("ENABLED")) continue;
    line = trim(line.substr(7));
    // Requiring "=" next skips longer names that merely begin with ENABLED. A commented-out line
    // already failed the test above, as it starts with "#".
    if (!line.starts_with('=')) continue;
    line = trim(line.substr(1));
    // Strips one matching pair of quotes, so ENABLED="yes" and ENABLED=yes read alike. The size
    // check keeps a lone quote from counting as both ends.
    if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front()) {
      line = line.substr(1, line.size() - 2);
    }
    return line == "yes";  // the last assignment would win, but ufw writes one
  }
  return false;
}

std::optional<NftReading> read_nft_ruleset(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that does not parse becomes a discarded value, which is no object
  // and ends here.
  if (!doc.is_object()) return std::nullopt;
  const auto items = doc.find("nftables");
  if (items == doc.end() || !items->is_array()) return std::nullopt;
  NftReading out;
  std::vector<std::pair<NftChain, PortSet>> chains;
  for (const auto& item : *items) {
    if (!item.is_object()) continue;
    if (const auto chain = item.find("chain"); chain != item.end() && chain->is_object()) {
      // Only chains that drop incoming packets by default are kept, so rules in other chains find
      // no owner below.
      if (text_member(*chain, "hook") == "input" && text_member(*chain, "policy") == "drop") {
        chains.push_back({NftChain{text_member(*chain, "family"), text_member(*chain, "table"),
                                   text_member(*chain, "name")},
                          {}});
      }
      continue;
    }
    const auto rule = item.find("rule");
    // Only rules with the comment that firewall_fix_command writes are counted.
    if (rule == item.end() || !rule->is_object() || text_member(*rule, "comment") != "quorvane") continue;
    const NftChain in{text_member(*rule, "family"), text_member(*rule, "table"), text_member(*rule, "chain")};
    // Chains come before their rules in the listing.
    const auto owner = std::find_if(chains.begin(), chains.end(), [&](const auto& c) { return c.first == in; });
    const auto expr = rule->find("expr");
    if (owner == chains.end() || expr == rule->end() || !expr->is_array()) continue;
    const bool accepts = std::any_of(expr->begin(), expr->end(),
                                     [](const nlohmann::json& e) { return e.is_object() && e.contains("accept"); });
    if (!accepts) continue;
    for (const auto& e : *expr) {
      // Ports add up over the rules of a chain, which is needed because the fix inserts one rule
      // for udp and one for tcp.
      if (e.is_object() && e.contains("match")) add_nft_match(e["match"], owner->second);
    }
  }
  // An accept in one chain does not spare a packet the drop of another chain on the same hook, so
  // every chain must cover all ports. With no chains this is true, so callers look at drop_chains
  // first.
  out.all_ports_allowed = std::all_of(chains.begin(), chains.end(), [](const auto& c) { return covers_all(c.second); });
  for (auto& c : chains) out.drop_chains.push_back(std::move(c.first));
  return out;
}

ToolRunner system_tool_runner(const SystemTools& tools, std::chrono::milliseconds limit) {
  // Captures copies of `tools` and `limit`, so the runner can outlive the arguments it was made
  // from.
  return [tools, limit](const std::string& program, const std::vector<std::string>& args) -> std::optional<ProgramRun> {
    const auto path = tools.find(program);
    if (!path) return std::nullopt;
    return run_program_capture(path->string(), args, limit, tools.environment());
  };
}

// The managers are asked before nftables because they keep rules in the kernel themselves; a
// change to those belongs to the manager.
FirewallProbe probe_firewall(const SystemTools& tools, const ToolRunner& run) {
  FirewallProbe probe;
  if (auto state = run("firewall-cmd", {"--state"}); state && state->exit_code == 0 && trim(state->output) == "running") {
    probe.kind = FirewallKind::Firewalld;
    bool any_closed = false;
    bool any_unread = false;
    for (const auto& p : kFirewallPorts) {
      const auto q = run("firewall-cmd", {"--query-port=" + firewall_port_text(p)});
      const std::string_view answer = q ? trim(q->output) : std::string_view();
      // The printed word decides, not the exit code, since firewall-cmd also exits non-zero for a
      // plain "no".
      if (answer == "no") {
        any_closed = true;
      } else if (answer != "yes") {
        any_unread = true;
      }
    }
    // One "no" settles it as Blocked, even if other queries failed. Five "yes" and one missing
    // answer give Unreported, not Allowed.
    probe.rule = any_closed ? FirewallRule::Blocked : any_unread ? FirewallRule::Unreported : FirewallRule::Allowed;
    const auto panic = run("firewall-cmd", {"--query-panic"});
    probe.block_all = panic && trim(panic->output) == "yes";
  } else if (const auto ufw = run("ufw", {"status"}); ufw && read_ufw_status(ufw->output)) {
    const UfwStatus status = *read_ufw_status(ufw->output);
    // An inactive ufw leaves the kind at None, so the nftables check below still runs.
    if (status.active) {
      probe.kind = FirewallKind::Ufw;
      probe.rule = status.all_ports_allowed ? FirewallRule::Allowed : FirewallRule::Blocked;
    }
  } else if (const auto conf = read_text_file(tools.under_root("/etc/ufw/ufw.conf"));
             tools.find("ufw") && conf && read_ufw_conf_enabled(*conf)) {
    // On, but its rules are root's to read.
    probe.kind = FirewallKind::Ufw;
  }
  if (probe.kind == FirewallKind::None) {
    const auto nft = run("nft", {"-j", "list", "ruleset"});
    const auto reading = nft && nft->exit_code == 0 ? read_nft_ruleset(nft->output) : std::nullopt;
    // No drop chain means nothing here for the fix to open, and the kind stays None.
    if (reading && !reading->drop_chains.empty()) {
      probe.kind = FirewallKind::Nftables;
      probe.rule = reading->all_ports_allowed ? FirewallRule::Allowed : FirewallRule::Blocked;
      probe.drop_chains = reading->drop_chains;
    }
  }
  // True only for a definite Blocked: an unreported rule does not set it, and block_all is kept
  // apart.
  probe.blocked = probe.rule == FirewallRule::Blocked;
  return probe;
}

}  // namespace qv::desktop
