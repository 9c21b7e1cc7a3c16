// A program one bench side runs, started as a child: its standard input a
// pipe it reads until this end closes it, its standard output read line by
// line (or as raw bytes through output_fd), its standard error into a file
// (inherited when none is given). The benches that run each side in a process
// of its own (so its memory and CPU are its own) start them through this.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qv::bench {

class Side {
 public:
  explicit Side(std::vector<std::string> argv, const std::filesystem::path& errors = {}) {
    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    if (!errors.empty()) posix_spawn_file_actions_addopen(&fa, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (auto& s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(in[0]);
    out_ = ::fdopen(out[0], "r");
    in_ = in[1];
  }
  ~Side() {
    close_input();
    if (out_) std::fclose(out_);
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL), wait();
  }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // The write end of its standard input and the read end of its standard
  // output, for a side that moves bulk bytes through them (-1 when it did
  // not start). Read the output either here or by line(), not both.
  int input_fd() const { return in_; }
  int output_fd() const { return out_ ? ::fileno(out_) : -1; }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The fields of the next line that starts with `tag`; none at the end.
  std::optional<std::vector<std::string>> line(const std::string& tag) {
    char buf[512];
    while (out_ && std::fgets(buf, sizeof buf, out_)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (!l.starts_with(tag + " ")) continue;
      std::vector<std::string> fields;
      for (std::size_t at = tag.size() + 1; at <= l.size();) {
        auto sp = l.find(' ', at);
        if (sp == std::string::npos) sp = l.size();
        fields.push_back(l.substr(at, sp - at));
        at = sp + 1;
      }
      return fields;
    }
    return std::nullopt;
  }
  // key=value fields of the RESULT line.
  std::map<std::string, std::string> result() {
    std::map<std::string, std::string> kv;
    auto f = line("RESULT");
    if (!f) return kv;
    for (const auto& s : *f) {
      auto eq = s.find('=');
      if (eq != std::string::npos) kv[s.substr(0, eq)] = s.substr(eq + 1);
    }
    return kv;
  }
  // Waits for the end; true when it exited 0.
  bool wait() {
    if (pid_ <= 0) return false;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  bool started() const { return pid_ > 0 && out_ != nullptr; }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
  bool reaped_ = false;
};

// The side program of the benches (bench/e2e_side.cpp), built beside them.
inline std::filesystem::path e2e_side_program() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qv_e2e_side";
}

inline std::vector<std::string> with(std::vector<std::string> prefix, const std::vector<std::string>& argv) {
  prefix.insert(prefix.end(), argv.begin(), argv.end());
  return prefix;
}

// The last line of a side's standard error that is not one of its log lines
// (its own account of a failure), or "".
inline std::string last_error(const std::filesystem::path& errors) {
  std::ifstream in(errors);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && !line.starts_with("[quorvane]")) last = line;
  }
  return last;
}

// A number of a RESULT line; -1 when it is missing.
inline double number(const std::map<std::string, std::string>& kv, const char* key) {
  auto it = kv.find(key);
  return it == kv.end() ? -1 : std::stod(it->second);
}

}  // namespace qv::bench
