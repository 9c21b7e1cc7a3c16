// One `qv-peer send` between the two namespaces of a pair, as the benches
// run it: a receiver of folder work/"b" in namespace b, a sender of folder
// work/"a" in namespace a, straight over the veth or through the simulated
// AWDL bridge. The folders are provisioned by the caller (`qv-peer
// provision`/`join`).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/netns_pair.h"

namespace qv::bench {

// The qv-peer program built beside the benches, in testing/.
std::filesystem::path netns_peer_program();
// Runs `argv` to its end; whether it exited 0.
bool netns_ran(const std::vector<std::string>& argv);
// One send of `file`; the transfer's seconds as the sender reports them, or
// none (with `why`).
std::optional<double> qv_peer_netns_send(const testing::NetnsPair& pair, const std::filesystem::path& work, bool through_awdl,
                               const std::filesystem::path& file, std::string& why);

}  // namespace qv::bench
