// Fake system programs for the system and firewall command tests: small
// shell scripts in a temporary folder that is the whole search path (beside
// links to the two utilities the scripts use), each writing its arguments to
// one log before it does what the test asked. No real tool of the machine is
// found.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/commands/system_tools.h"
#include "testing/temp_dir.h"

namespace qv::testing {

class FakeTools {
 public:
  FakeTools() {
    std::filesystem::create_directories(bin());
    std::filesystem::create_directories(root());
    for (const char* utility : {"cat", "sleep"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (std::filesystem::exists(std::string(dir) + utility)) {
          std::filesystem::create_symlink(std::string(dir) + utility, bin() / utility);
          break;
        }
      }
    }
  }

  std::filesystem::path bin() const { return dir_ / "bin"; }
  std::filesystem::path root() const { return dir_ / "root"; }
  std::filesystem::path log() const { return dir_ / "calls.log"; }

  // A program `name` whose script runs `body` after logging "name args".
  void tool(const std::string& name, const std::string& body) const {
    const auto p = bin() / name;
    std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '" << log().string() << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  // A file under the fake root ("/etc/ufw/ufw.conf").
  void file(const std::string& absolute, const std::string& text) const {
    const auto p = tools().under_root(absolute);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }

  desktop::SystemTools tools() const {
    desktop::SystemTools t;
    t.search_path = bin().string();
    t.root = root();
    return t;
  }

  // The logged calls, one "name args" a line.
  std::vector<std::string> calls() const {
    std::ifstream in(log());
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::size_t calls_of(const std::string& name) const {
    std::size_t n = 0;
    for (const auto& c : calls()) n += c.rfind(name + " ", 0) == 0 ? 1 : 0;
    return n;
  }

 private:
  qv::testing::TempDir dir_;
};

}  // namespace qv::testing
