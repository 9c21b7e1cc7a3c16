// Where the system commands find the desktop's programs and read the
// machine's state: one value, so tests put fake tools and a fake /etc, /dev
// and /sys in a temporary folder.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

struct SystemTools {
  // Folders searched for a program by name, ":"-separated, in order; also
  // the PATH the started programs see.
  std::string search_path;
  // The folder that stands for "/" when /etc, /dev and /sys are read.
  std::filesystem::path root = "/";

  // This process's PATH (or the usual system folders when it has none).
  static SystemTools from_process();

  // The first executable file called `name` in the search path.
  std::optional<std::filesystem::path> find(std::string_view name) const;
  // `absolute` ("/etc/ufw/ufw.conf") under the root.
  std::filesystem::path under_root(std::string_view absolute) const;
  // This process's environment with PATH replaced by the search path.
  std::vector<std::string> environment() const;
};

// How a started program's standard streams are set.
enum class LaunchStreams { Inherit, OutputDiscarded };

// Starts `program` (found on the search path, never through a shell) with
// `args` and does not wait for it; the error text of the system when it
// cannot be found or started.
std::expected<void, std::string> launch_detached(const SystemTools& tools, std::string_view program,
                                                 const std::vector<std::string>& args, LaunchStreams streams);

}  // namespace qv::desktop
