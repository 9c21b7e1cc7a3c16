// The bare TLS references of the throughput benches: the same number of bytes
// over one TLS connection between the same two ends, nothing sealed or framed
// above it, by the project's own stream (LanTlsStream with the data plane's
// settings and large buffers) and by openssl's s_server and s_client with the
// suite the first negotiated. Each side runs in a process of its own
// (bench/e2e_side.cpp); each is timed at the receiving end from its first
// byte to its last. A bench's ratio is taken against the fastest of them.
// Plain TCP of the same bytes, with the same buffers and the same timing, is
// the floor under all of them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::bench {

// Where the two sides run: the argv prefix that puts each there (empty: here)
// and the address the receiving side binds.
struct TlsEnds {
  std::vector<std::string> sender_prefix;
  std::vector<std::string> receiver_prefix;
  std::string receiver_ip;
};

struct BareTlsFigure {
  std::string name;      // "LanTlsStream", "openssl", "TCP"
  double mb_per_s = -1;  // -1: it did not run; `why` says why
  std::string why;
  // What the project's stream negotiated ("TLS_AES_256_GCM_SHA384",
  // "TLSv1.3"); empty for the others.
  std::string suite, version;
  // Each end's CPU seconds for the stream (the project's stream only; -1
  // for the others).
  double source_cpu = -1, sink_cpu = -1;
};

struct BareTls {
  std::vector<BareTlsFigure> figures;
  std::string cipher;  // "TLSv1.3 TLS_AES_256_GCM_SHA384", as the project's stream negotiated

  // The fastest figure; -1 when none ran.
  double fastest() const;
  // "bare TLS <M> MB/s (fastest of: <name> <M1>, <name> <M2>)", a failed one
  // as "<name> failed: <why>".
  std::string describe() const;
};

// Both references moving `bytes`; their scratch files and the sides'
// standard errors go into `work`.
BareTls bare_tls(const TlsEnds& ends, std::uint64_t bytes, const std::filesystem::path& work);

// The project's stream alone (the first of bare_tls's figures).
BareTlsFigure lan_tls_stream(const TlsEnds& ends, std::uint64_t bytes, const std::filesystem::path& work);

// `bytes` over one plain TCP connection: no TLS, the same 4 MiB application
// buffers as the project's stream.
BareTlsFigure plain_tcp(const TlsEnds& ends, std::uint64_t bytes, const std::filesystem::path& work);

}  // namespace qv::bench
