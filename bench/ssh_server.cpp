/*
 * Sets up throwaway sshd servers for the benches, with keys and configs of their own in one
 * private folder. The tools are looked up first, and missing() should have come back empty before
 * make(), which uses the paths as they are. make() writes the keys and the files both ends share;
 * serve() then picks a port, starts a server, adds it to the client config and logs in until that
 * works. Clients need just that config and the returned alias. The destructor ends the servers
 * before it deletes the folder.
 */
#include "bench/ssh_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "testing/child_process.h"
#include "testing/netns_pair.h"

namespace qv::bench {

namespace fs = std::filesystem;

namespace detail_ssh_server {

// What the known_hosts line names the servers' one host key by, whatever
// address and port a client dials.
constexpr const char* kHostKeyAlias = "qv-peers-bench";

// The first executable match in PATH order wins. The sbin folders are added at the end because
// sshd usually lives there and an ordinary user's PATH often lacks them. The full path matters as
// well: sshd refuses to start from a bare name. An empty result means not found.
std::string on_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string dirs = std::string(env ? env : "/usr/bin:/bin") + ":/usr/sbin:/sbin";
  std::istringstream in(dirs);
  for (std::string d; std::getline(in, d, ':');) {
    if (d.empty()) continue;
    const auto p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// The effective user, whom both the client's User and the server's AllowUsers name; the two must
// agree or no login succeeds.
std::string user_name() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "root";
}

// Returns the first line without its newline, which is all a .pub file holds, or an empty string
// when the file cannot be read.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// A port nothing listens on now on `ip` of `in`'s namespace (this one when
// null); 0 when none could be had. The bind runs on a thread of its own,
// which alone enters the namespace.
std::uint16_t free_port(const std::string& ip, const qv::testing::NetnsHost* in) {
  std::uint16_t port = 0;
  std::thread([&] {
    std::optional<qv::testing::NetnsThreadScope> scope;
    if (in) {
      scope.emplace(*in);
      if (!scope->ok()) return;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // The port stays 0, so bind() lets the kernel choose a free one and getsockname() tells which.
    // If a step fails, port keeps its 0 for the caller to see.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) == 1 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
  }).join();
  return port;
}

// Keeps error texts to one line. Without a newline, find() gives npos and substr() returns the
// whole text.
std::string first_line_of(const std::string& text) {
  const auto nl = text.find('\n');
  return text.substr(0, nl);
}

}  // namespace detail_ssh_server

// The values are matched to the fields by position, so their order here must follow the
// declaration.
SshTools SshTools::find() {
  return {detail_ssh_server::on_path("ssh"), detail_ssh_server::on_path("scp"),
          detail_ssh_server::on_path("ssh-keygen"), detail_ssh_server::on_path("sshd"),
          detail_ssh_server::on_path("rsync")};
}

// Names every missing program but each package once: without ssh and scp it says "ssh, scp not
// installed" and lists openssh-client a single time. An empty string means all is there; rsync
// counts only when asked for.
std::string SshTools::missing(bool with_rsync) const {
  std::vector<std::string> programs, packages;
  auto need = [&](const std::string& path, const char* program, const char* package) {
    if (!path.empty()) return;
    programs.push_back(program);
    if (std::find(packages.begin(), packages.end(), package) == packages.end()) packages.push_back(package);
  };
  need(ssh, "ssh", "openssh-client");
  need(scp, "scp", "openssh-client");
  need(keygen, "ssh-keygen", "openssh-client");
  need(sshd, "sshd", "openssh-server");
  if (with_rsync) need(rsync, "rsync", "rsync");
  if (programs.empty()) return "";
  return fmt::format("{} not installed; make bench-peers-deps installs {}", fmt::join(programs, ", "),
                     fmt::join(packages, ", "));
}

std::expected<std::unique_ptr<SshKit>, std::string> SshKit::make(const SshTools& tools, const fs::path& dir,
                                                                 const std::vector<std::string>& client_ips) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("no folder " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, ec);
  // Made before the keys, so an error return below destroys the kit and its folder with it.
  std::unique_ptr<SshKit> kit(new SshKit(tools, dir));
  // One key for the servers and one for the client. The folder must not hold them yet, as
  // ssh-keygen asks before it overwrites a file.
  for (const char* key : {"host_ed25519", "id_ed25519"}) {
    const auto r = qv::testing::run_command_with_timeout({tools.keygen, "-q", "-t", "ed25519", "-N", "", "-C",
                                                          detail_ssh_server::kHostKeyAlias, "-f", (dir / key).string()},
                                                         {}, 30000);
    if (!r.exited_ok())
      return std::unexpected(fmt::format("ssh-keygen failed: {}", detail_ssh_server::first_line_of(r.err)));
  }
  std::string from;
  for (const auto& ip : client_ips) from += (from.empty() ? "" : ",") + ip;
  std::ofstream(dir / "authorized_keys") << fmt::format("restrict,from=\"{}\" {}\n", from,
                                                        detail_ssh_server::read_text(dir / "id_ed25519.pub"));
  // The host key is filed under the alias and not an address, so this one line serves every server
  // whatever its port, and strict checking passes without a question.
  std::ofstream(dir / "known_hosts") << detail_ssh_server::kHostKeyAlias << " "
                                     << detail_ssh_server::read_text(dir / "host_ed25519.pub") << "\n";
  // An sshd started by root needs this folder and rejects one that others can write to, hence the
  // mode 0755. Whether it was created here is remembered, so that the destructor leaves a folder
  // that was already there.
  const fs::path privsep = "/run/sshd";
  if (::geteuid() == 0 && !fs::exists(privsep, ec)) {
    kit->made_privsep_dir_ = fs::create_directory(privsep, ec);
    fs::permissions(privsep,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  }
  kit->write_client_config();
  return kit;
}

// The logs, configs and keys lie in dir_, so it goes only after the servers have ended. Errors
// land in ec and are dropped.
SshKit::~SshKit() {
  // Each Side ends its server by its process id (and reaps it).
  servers_.clear();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (made_privsep_dir_) fs::remove("/run/sshd", ec);
}

// Writes the whole file anew from hosts_. The Host blocks come before "Host *" because ssh keeps
// the first value it finds for an option. The user's own keys, agent and shared connections are
// shut out, so each login is a fresh one with the bench's key.
void SshKit::write_client_config() const {
  std::ofstream out(client_config());
  for (const auto& h : hosts_) out << fmt::format("Host {}\n  HostName {}\n  Port {}\n", h.alias, h.ip, h.port);
  out << fmt::format(
      "Host *\n"
      "  User {}\n"
      "  IdentityFile {}\n"
      "  IdentitiesOnly yes\n"
      "  IdentityAgent none\n"
      "  HostKeyAlias {}\n"
      "  UserKnownHostsFile {}\n"
      "  GlobalKnownHostsFile /dev/null\n"
      "  StrictHostKeyChecking yes\n"
      "  UpdateHostKeys no\n"
      "  CheckHostIP no\n"
      "  BatchMode yes\n"
      "  PasswordAuthentication no\n"
      "  KbdInteractiveAuthentication no\n"
      "  ControlMaster no\n"
      "  ControlPath none\n"
      "  ForwardAgent no\n"
      "  ForwardX11 no\n"
      "  Compression no\n"
      "  LogLevel ERROR\n",
      detail_ssh_server::user_name(), (dir_ / "id_ed25519").string(), detail_ssh_server::kHostKeyAlias,
      (dir_ / "known_hosts").string());
}

// The name goes into the config, log, pid file and alias, so it must be unique within a kit: a
// repeated one would overwrite those files, and its alias would still lead to the first server.
// prefix goes before the sshd command, client_prefix before the test login.
std::expected<std::string, std::string> SshKit::serve(const std::string& name, const std::vector<std::string>& prefix,
                                                      const std::string& ip, const qv::testing::NetnsHost* in,
                                                      const std::vector<std::string>& client_prefix) {
  const std::uint16_t port = detail_ssh_server::free_port(ip, in);
  if (port == 0) return std::unexpected("no free port on " + ip);
  const auto config = dir_ / ("sshd_config-" + name);
  std::ofstream(config) << fmt::format(
      "ListenAddress {}:{}\n"
      "HostKey {}\n"
      "AuthorizedKeysFile {}\n"
      "PidFile {}\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "AllowUsers {}\n"
      "PermitRootLogin prohibit-password\n"
      "AuthenticationMethods publickey\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "HostbasedAuthentication no\n"
      "PermitUserEnvironment no\n"
      "AllowTcpForwarding no\n"
      "AllowAgentForwarding no\n"
      "AllowStreamLocalForwarding no\n"
      "X11Forwarding no\n"
      "PermitTunnel no\n"
      "PermitTTY no\n"
      "PrintMotd no\n"
      "PrintLastLog no\n"
      "UseDNS no\n"
      "Subsystem sftp internal-sftp\n"
      // A command runs through the user's shell, and bash reads ~/.bashrc for
      // a command from sshd when it is the first shell: on a developer's
      // machine that start-up (a pyenv, say) took longer than a 4 GiB
      // file's transfer and would stand in each rsync row. One level up,
      // bash starts as for any other script.
      "SetEnv SHLVL=1\n"
      "LogLevel ERROR\n",
      ip, port, (dir_ / "host_ed25519").string(), (dir_ / "authorized_keys").string(),
      (dir_ / ("sshd-" + name + ".pid")).string(), detail_ssh_server::user_name());
  const auto log = dir_ / ("sshd-" + name + ".log");
  // -D keeps sshd in the foreground, so it stays the child that Side can end, and -e sends its log
  // to standard error, which Side writes to the log file.
  servers_.push_back(std::make_unique<Side>(with(prefix, {tools_.sshd, "-D", "-e", "-f", config.string()}), log));
  const std::string alias = "qv-peers-" + name;
  hosts_.push_back({alias, ip, port});
  write_client_config();
  // Ready once a client logs in; a server that cannot start says why in its log.
  std::string last;
  // The pauses alone add up to 10 seconds over 200 tries, and a single login may take up to 10
  // seconds more before it is given up.
  for (int tries = 0; tries < 200; ++tries) {
    const auto r = qv::testing::run_command_with_timeout(
        with(client_prefix, {tools_.ssh, "-F", client_config().string(), alias, "true"}), {}, 10000);
    if (r.exited_ok()) return alias;
    last = detail_ssh_server::first_line_of(r.err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The server's own last words come first, since the client often knows no more than that the
  // connection was refused.
  const std::string said = last_error(log);
  return std::unexpected(said.empty() ? "no login: " + last : said);
}

}  // namespace qv::bench
