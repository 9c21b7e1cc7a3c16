/*
 * Builds shell command text for a probed firewall and later derives the undo from that same text.
 * Each command is a list of parts joined by " && ", and split_parts cuts it up again for the sudo
 * lines and for the undo, so no part may contain a separator of its own. For nftables the undo
 * also needs the output of the run, since the rule handles exist only after the insertions.
 */
#include "desktop/commands/firewall_fix.h"

#include <algorithm>

namespace qv::desktop {
namespace {

// Spelled-out ASCII ranges keep the answer independent of the locale. Empty is refused too,
// because a missing name would shift the words after it in the nft command.
bool plain_word(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// "{ 53317, 53319, 53320 }": the ports of one protocol.
std::string nft_port_set(std::string_view proto) {
  std::string out = "{ ";
  bool first = true;
  for (const auto& p : kFirewallPorts) {
    if (p.proto != proto) continue;
    if (!first) out += ", ";
    out += std::to_string(p.port);
    first = false;
  }
  return out + " }";
}

// Cuts at whichever separator comes first after start. npos is the largest size_t, so a separator
// that is not found never beats one that is. " & " cannot match inside " && ", where the first
// ampersand is followed by another one and not by a space. Text without a separator comes back as
// a single part.
std::vector<std::string> split_parts(std::string_view command) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t best = std::string_view::npos;
    std::size_t len = 0;
    for (std::string_view sep : {std::string_view(" && "), std::string_view(" & "), std::string_view(" ; ")}) {
      const std::size_t at = command.find(sep, start);
      if (at < best) {
        best = at;
        len = sep.size();
      }
    }
    parts.emplace_back(command.substr(start, best == std::string_view::npos ? std::string_view::npos : best - start));
    if (best == std::string_view::npos) return parts;
    start = best + len;
  }
}

std::string join_and(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " && ";
    out += p;
  }
  return out;
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement is never itself replaced. `from`
  // must not be empty, or the loop would find a match at every position.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The handles "# handle N" of the echoed insertions, in order.
std::vector<std::string> echoed_handles(std::string_view echoed) {
  std::vector<std::string> out;
  constexpr std::string_view kMark = "# handle ";
  for (std::size_t at = echoed.find(kMark); at != std::string_view::npos; at = echoed.find(kMark, at)) {
    at += kMark.size();
    std::size_t end = at;
    while (end < echoed.size() && echoed[end] >= '0' && echoed[end] <= '9') ++end;
    // "# handle 12" yields "12"; a mark with no digit after it yields nothing.
    if (end > at) out.emplace_back(echoed.substr(at, end - at));
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> firewall_fix_command(const FirewallProbe& probe) {
  std::vector<std::string> parts;
  switch (probe.kind) {
    case FirewallKind::Firewalld: {
      std::string add = "firewall-cmd --permanent";
      for (const auto& p : kFirewallPorts) add += " --add-port=" + firewall_port_text(p);
      // --permanent changes only the stored configuration, so the reload brings the ports into the
      // running firewall. Joined by " && ", it runs only if the ports were added.
      parts = {add, "firewall-cmd --reload"};
      break;
    }
    case FirewallKind::Ufw:
      for (const auto& p : kFirewallPorts) parts.push_back("ufw allow " + firewall_port_text(p));
      break;
    case FirewallKind::Nftables:
      for (const auto& c : probe.drop_chains) {
        // One unsuitable name refuses the whole command, so no chain is opened while another is
        // left out.
        if (!plain_word(c.family) || !plain_word(c.table) || !plain_word(c.name)) {
          return std::unexpected(std::string(kUnsafeNftNames));
        }
        for (std::string_view proto : {std::string_view("udp"), std::string_view("tcp")}) {
          // `insert` puts the rule at the head of the chain, before rules already there. --echo
          // --handle prints the handle the undo needs, and read_nft_ruleset recognises the rule by
          // its comment.
          parts.push_back("nft --echo --handle insert rule " + c.family + " " + c.table + " " + c.name + " " +
                          std::string(proto) + " dport " + nft_port_set(proto) + " accept comment quorvane");
        }
      }
      break;
    case FirewallKind::None:
      break;
  }
  return join_and(parts);
}

std::string manual_fix_lines(std::string_view command) {
  std::string out;
  for (const auto& part : split_parts(command)) {
    if (!out.empty()) out += '\n';
    out += "  sudo " + part;
  }
  return out;
}

std::string manual_fix_instructions(std::string_view command) {
  return "Or run these in a terminal:\n" + manual_fix_lines(command);
}

std::string firewall_undo_command(FirewallKind kind, std::string_view command, std::string_view echoed) {
  std::vector<std::string> parts = split_parts(command);
  switch (kind) {
    case FirewallKind::Firewalld:
      // The reload part has no --add-port= and passes through unchanged, so the removal takes
      // effect as well.
      for (auto& p : parts) p = replaced(p, "--add-port=", "--remove-port=");
      break;
    case FirewallKind::Ufw:
      for (auto& p : parts) p = replaced(p, "ufw allow ", "ufw delete allow ");
      break;
    case FirewallKind::Nftables: {
      const std::vector<std::string> handles = echoed_handles(echoed);
      std::vector<std::string> undo;
      constexpr std::string_view kInsert = "nft --echo --handle insert rule ";
      for (std::size_t i = 0; i < parts.size(); ++i) {
        // Index i pairs a part with the handle at the same position, which holds because
        // firewall_fix_command makes every nftables part an insertion.
        if (!parts[i].starts_with(kInsert)) continue;
        // "FAMILY TABLE CHAIN ..." after the verb.
        const std::string_view rest = std::string_view(parts[i]).substr(kInsert.size());
        std::size_t end = std::string_view::npos;
        for (std::size_t from = 0, words = 0; words < 3; ++words, from = end + 1) {
          end = rest.find(' ', from);
          if (end == std::string_view::npos) break;
        }
        // For "inet qv_test input udp dport ..." the third space is at 18, so the chain is "inet
        // qv_test input".
        const std::string chain(rest.substr(0, end));
        // Without its handle a rule can only be found by listing the chain.
        undo.push_back(i < handles.size() ? "nft delete rule " + chain + " handle " + handles[i]
                                          : "nft -a list chain " + chain);
      }
      parts = std::move(undo);
      break;
    }
    case FirewallKind::None:
      parts.clear();
      break;
  }
  return join_and(parts);
}

std::string firewall_fixed_text(FirewallKind kind, std::string_view undo_command) {
  const std::string name(firewall_kind_name(kind));
  std::string out = "Allowed quorvane's ports through " + name + ". This is NOT limited to your local network: " +
                    name + " allows them on every network this computer joins.\n";
  // Rules put straight into the kernel's rule set do not outlive a reload.
  out += kind == FirewallKind::Nftables ? "The rules last until the rule set is reloaded. To undo them sooner:\n"
                                        : "The rules are permanent. To undo them:\n";
  // The nftables test looks for the heading "To undo them sooner:" and drops the 7 characters of "
  // sudo " from each line below it, so wording and indent must change together with it.
  return out + manual_fix_lines(undo_command);
}

}  // namespace qv::desktop
