// The texts of a firewall change: the privileged command that lets the six
// ports in, the same as lines to type by hand, and the lines that undo it.
// The command is run by `sh -c` as root, so it holds only constants and
// names checked to be plain words.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/commands/firewall_probe.h"

namespace qv::desktop {

inline constexpr std::string_view kUnsafeNftNames =
    "This firewall's table names contain characters that cannot be used in a privileged command. Add the rules by "
    "hand.";

// The command for the probed firewall, or kUnsafeNftNames when an nftables
// family, table or chain name is not made of [A-Za-z0-9_] alone. Kind none:
// an empty command.
std::expected<std::string, std::string> firewall_fix_command(const FirewallProbe& probe);

// The command cut at " && ", " & " and " ; ", each part as "  sudo PART",
// joined by line feeds.
std::string manual_fix_lines(std::string_view command);
// "Or run these in a terminal:" and the lines.
std::string manual_fix_instructions(std::string_view command);

// The command that takes the change back: each port added is removed again.
// nftables rules are removed by the handles the insertions echoed, in
// order; `echoed` is what the command printed.
std::string firewall_undo_command(FirewallKind kind, std::string_view command, std::string_view echoed);

// The answer of a change that went through, with its undo lines.
std::string firewall_fixed_text(FirewallKind kind, std::string_view undo_command);

}  // namespace qv::desktop
