// OpenSSH servers of a bench's own, for measuring scp and rsync beside this
// program (bench/peers_bench.cpp), and never the system's SSH service.
//
// Everything lives in one folder made for the run (0700, removed with the
// kit): a host key and a client key made by ssh-keygen for this run,
// authorized_keys holding that one client key (restricted: no forwarding, no
// terminal, no rc file, only from the given client addresses), known_hosts
// holding that one host key, one sshd_config per server (UsePAM no,
// StrictModes no, its PidFile and AuthorizedKeysFile in the folder, public
// keys only, sftp inside the server, the user's ~/.bashrc not read for a
// command) and one ssh_config for the clients, which they read with -F so
// that neither ~/.ssh nor /etc/ssh's client configuration is read or
// written. Each server listens on a free port of one address, runs in the
// foreground as this user (through an argv prefix, e.g. into a network
// namespace) and is stopped by its process id when the kit is dropped.
// Running as root, sshd needs its privilege-separation folder /run/sshd:
// when it is missing the kit makes it and removes it at the end.
// For one thread; every call blocks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/side_process.h"

namespace qv::testing {
struct NetnsHost;
}

namespace qv::bench {

// The programs the SSH rows need, each found on PATH (or in /usr/sbin, /sbin).
struct SshTools {
  std::string ssh, scp, keygen, sshd, rsync;  // full paths; empty when not installed

  static SshTools find();
  // "" when what scp needs is there (and rsync too, `with_rsync`); else
  // "<programs> not installed; make bench-peers-deps installs <packages>".
  std::string missing(bool with_rsync) const;
};

class SshKit {
 public:
  // The keys and the files under `dir` (made; it must not hold anything
  // else), for clients connecting from `client_ips`. Needs tools.missing(false)
  // to be "". The error says which step failed.
  static std::expected<std::unique_ptr<SshKit>, std::string> make(const SshTools& tools,
                                                                  const std::filesystem::path& dir,
                                                                  const std::vector<std::string>& client_ips);
  ~SshKit();
  SshKit(const SshKit&) = delete;
  SshKit& operator=(const SshKit&) = delete;

  // Starts a server named `name` on a free port of `ip`, run through
  // `prefix` (`in`: the namespace that prefix enters, for finding the free
  // port; null for this one), and waits until a client run through
  // `client_prefix` logs in. Returns the Host the clients name (with
  // client_config()); the error carries the server's or client's last words.
  std::expected<std::string, std::string> serve(const std::string& name, const std::vector<std::string>& prefix,
                                                const std::string& ip, const qv::testing::NetnsHost* in,
                                                const std::vector<std::string>& client_prefix);

  // The clients' configuration: `ssh -F <this> <host>`.
  std::filesystem::path client_config() const { return dir_ / "ssh_config"; }

 private:
  struct Host {
    std::string alias, ip;
    std::uint16_t port;
  };
  SshKit(const SshTools& tools, std::filesystem::path dir) : tools_(tools), dir_(std::move(dir)) {}
  void write_client_config() const;

  SshTools tools_;
  std::filesystem::path dir_;
  bool made_privsep_dir_ = false;
  std::vector<Host> hosts_;
  std::vector<std::unique_ptr<Side>> servers_;
};

}  // namespace qv::bench
