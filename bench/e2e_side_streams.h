// The bare stream references of the end-to-end bench's side process: sinks
// and sources of the project's TLS stream, of plain TCP and of the openssl
// command, each sink timing the bytes after its first read (the head of
// bench/e2e_side.cpp says what each prints).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace qv::bench_e2e_side {

// The CPU seconds this process has used so far, user and system.
double cpu_seconds();
// Watches the CPU of this process's threads, those that end before it
// included (a block pipeline's workers end with their file): busiest() is the
// thread that used the most, as "<name>:<seconds>" (blanks in the name as
// '_'). On a transfer that is the thread bounding its rate once its seconds
// near the transfer's own time. Looks every 100 ms from a thread of its own.
class ThreadCpuWatch {
 public:
  ThreadCpuWatch();
  ~ThreadCpuWatch();
  ThreadCpuWatch(const ThreadCpuWatch&) = delete;
  ThreadCpuWatch& operator=(const ThreadCpuWatch&) = delete;
  std::string busiest();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

int run_tls_sink(const std::string& bind_ip);
int run_tls_source(const std::string& ip, std::uint16_t port, std::uint64_t bytes);
int run_tcp_sink(const std::string& bind_ip);
int run_tcp_source(const std::string& ip, std::uint16_t port, std::uint64_t bytes);
int run_openssl_sink(const std::string& bind_ip, const std::filesystem::path& dir, const std::string& suite);
int run_openssl_source(const std::string& ip, std::uint16_t port, const std::string& suite, std::uint64_t bytes);

}  // namespace qv::bench_e2e_side
