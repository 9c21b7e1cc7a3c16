// Reading the Linux firewall: which one guards this computer (firewalld, ufw,
// a plain nftables rule set, or none) and whether it lets quorvane's six
// discovery and transfer ports in. The readers of the tools' outputs take
// outside text and never fail: what they cannot read counts as unread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/program_output.h"
#include "desktop/commands/system_tools.h"

namespace qv::desktop {

struct FirewallPort {
  std::uint16_t port;
  std::string_view proto;  // "udp" or "tcp"
};

// The ports to let in, in the order every list shows them.
inline constexpr std::array<FirewallPort, 6> kFirewallPorts{{
    {53317, "udp"}, {53317, "tcp"}, {53318, "tcp"}, {53319, "udp"}, {53319, "tcp"}, {53320, "udp"}}};

// "53317/udp".
std::string firewall_port_text(const FirewallPort& p);

enum class FirewallKind : std::uint8_t { Firewalld, Ufw, Nftables, None };
enum class FirewallRule : std::uint8_t { Blocked, Allowed, Unreported };

std::string_view firewall_kind_name(FirewallKind kind);

// An nftables input chain whose policy drops what no rule accepts.
struct NftChain {
  std::string family;
  std::string table;
  std::string name;
  bool operator==(const NftChain&) const = default;
};

struct FirewallProbe {
  FirewallKind kind = FirewallKind::None;
  bool blocked = false;
  FirewallRule rule = FirewallRule::Unreported;
  bool block_all = false;            // firewalld's panic mode
  bool public_profile = false;       // never set on Linux
  std::vector<NftChain> drop_chains;  // nftables: the chains a fix must open
};

// "Status: active" with its rule lines; nothing when the text is no status
// (the tool refused to run, as it does for a user).
struct UfwStatus {
  bool active = false;
  bool all_ports_allowed = false;
};
std::optional<UfwStatus> read_ufw_status(std::string_view text);
// Whether ufw's configuration file switches it on ("ENABLED=yes").
bool read_ufw_conf_enabled(std::string_view text);

// `nft -j list ruleset`: the input chains of policy drop, and whether every
// one of them accepts the six ports by rules commented "quorvane". Nothing
// when the text is no rule set.
struct NftReading {
  std::vector<NftChain> drop_chains;
  bool all_ports_allowed = false;
};
std::optional<NftReading> read_nft_ruleset(std::string_view text);

// What a tool run gave: nothing when it could not start or took too long.
using ToolRunner = std::function<std::optional<ProgramRun>(const std::string& program,
                                                           const std::vector<std::string>& args)>;
// Runs each tool from the search path, with it as PATH, within `limit`.
ToolRunner system_tool_runner(const SystemTools& tools, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One probe: the first kind that applies, in the order firewalld, ufw,
// nftables, none.
FirewallProbe probe_firewall(const SystemTools& tools, const ToolRunner& run);

}  // namespace qv::desktop
