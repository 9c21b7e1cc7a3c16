#include "desktop/commands/system_tools.h"

#include "desktop/commands/program_output.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

extern char** environ;

namespace qv::desktop {

SystemTools SystemTools::from_process() {
  SystemTools t;
  const char* path = std::getenv("PATH");
  t.search_path = path != nullptr && *path != '\0' ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  return t;
}

std::optional<std::filesystem::path> SystemTools::find(std::string_view name) const {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::string_view rest = search_path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::filesystem::path SystemTools::under_root(std::string_view absolute) const {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / absolute;
}

std::vector<std::string> SystemTools::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("PATH=" + search_path);
  return env;
}

std::expected<void, std::string> launch_detached(const SystemTools& tools, std::string_view program,
                                                 const std::vector<std::string>& args, LaunchStreams streams) {
  const auto path = tools.find(program);
  if (!path) return std::unexpected(std::generic_category().message(ENOENT));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams == LaunchStreams::OutputDiscarded) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  const std::string program_path = path->string();
  std::vector<char*> argv = exec_argv(program_path, args);
  const std::vector<std::string> env = tools.environment();
  std::vector<char*> envp = exec_envp(env);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program_path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::generic_category().message(rc));
  return {};
}

}  // namespace qv::desktop
