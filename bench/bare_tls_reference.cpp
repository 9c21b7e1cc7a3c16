/*
 * Measures each reference by running a sink and a source as two child processes and turning what
 * the sink reports into a decimal MB/s figure. All references go through run_reference, which
 * differs per caller only in the two command lines. The references run one after another, so they
 * don't compete for the machine. bare_tls runs the project's stream first because the suite it
 * reports is passed on to the openssl pair.
 */
#include "bench/bare_tls_reference.h"

#include <algorithm>
#include <functional>
#include <map>

#include <fmt/format.h>

#include "bench/side_process.h"

namespace qv::bench {

namespace fs = std::filesystem;

// Starts at -1, the rate a failed figure keeps, so an empty or wholly failed list gives -1, while
// rates of -1 and 850 give 850.
double BareTls::fastest() const {
  double best = -1;
  for (const auto& f : figures) best = std::max(best, f.mb_per_s);
  return best;
}

std::string BareTls::describe() const {
  std::string of;
  for (const auto& f : figures) {
    if (!of.empty()) of += ", ";
    of += f.mb_per_s > 0 ? fmt::format("{} {:.0f}", f.name, f.mb_per_s) : fmt::format("{} failed: {}", f.name, f.why);
  }
  return fmt::format("bare TLS {:.0f} MB/s (fastest of: {})", fastest(), of);
}

namespace {

// One reference: its sink where the receiver runs, then its source (given the
// sink's port) where the sender runs; the rate of what the sink timed.
BareTlsFigure run_reference(const std::string& name, const TlsEnds& ends, std::uint64_t bytes, const fs::path& work,
                            const std::vector<std::string>& sink,
                            const std::function<std::vector<std::string>(const std::string&)>& source,
                            std::map<std::string, std::string>* sink_result = nullptr) {
  // The rate starts at -1, so every early return below hands back a failed figure and only needs
  // to fill in `why`.
  BareTlsFigure f{name};
  const auto sink_errors = work / (name + "-sink.err");
  const auto source_errors = work / (name + "-source.err");
  // The sink must start first: its READY line carries the one field, the port, that the source's
  // command line is built from.
  Side rx(with(ends.receiver_prefix, sink), sink_errors);
  auto ready = rx.line("READY");
  if (!ready || ready->size() != 1) {
    rx.wait();
    f.why = "the sink did not start: " + last_error(sink_errors);
    return f;
  }
  Side tx(with(ends.sender_prefix, source((*ready)[0])), source_errors);
  const auto sent = tx.result();
  if (!tx.wait()) {
    f.why = "the source failed: " + last_error(source_errors);
    return f;  // the sink, still waiting for bytes, ends with its Side
  }
  auto got = rx.result();
  const bool rx_ok = rx.wait();
  // A short transfer counts as a failure even if the sink exited well, and the check on secs keeps
  // the division below from a zero or negative time.
  if (!rx_ok || number(got, "bytes") != static_cast<double>(bytes) || number(got, "secs") <= 0) {
    f.why = fmt::format("the sink got {} of {} bytes: {}", number(got, "bytes"), bytes, last_error(sink_errors));
    return f;
  }
  // For example, 3,000,000,000 timed bytes in 2 s give 1500 MB/s.
  f.mb_per_s = number(got, "timed") / 1e6 / number(got, "secs");
  f.source_cpu = number(sent, "cpu");
  f.sink_cpu = number(got, "cpu");
  if (sink_result) *sink_result = std::move(got);
  // Reached only on success, so a failed run leaves its error files in `work`. The error code
  // overload keeps a failed removal from throwing.
  std::error_code ec;
  fs::remove(sink_errors, ec);
  fs::remove(source_errors, ec);
  return f;
}

}  // namespace

BareTlsFigure lan_tls_stream(const TlsEnds& ends, std::uint64_t bytes, const fs::path& work) {
  const std::string side = e2e_side_program().string();
  std::map<std::string, std::string> got;
  auto f = run_reference(
      "LanTlsStream", ends, bytes, work, {side, "tls-sink", ends.receiver_ip},
      [&](const std::string& port) {
        return std::vector<std::string>{side, "tls-source", ends.receiver_ip, port, std::to_string(bytes)};
      },
      &got);
  // After a failed run `got` is still empty, so both lookups yield empty strings, which bare_tls
  // reads as "no suite negotiated".
  f.suite = got["cipher"];
  f.version = got["version"];
  return f;
}

BareTlsFigure plain_tcp(const TlsEnds& ends, std::uint64_t bytes, const fs::path& work) {
  const std::string side = e2e_side_program().string();
  return run_reference("TCP", ends, bytes, work, {side, "tcp-sink", ends.receiver_ip}, [&](const std::string& port) {
    return std::vector<std::string>{side, "tcp-source", ends.receiver_ip, port, std::to_string(bytes)};
  });
}

BareTls bare_tls(const TlsEnds& ends, std::uint64_t bytes, const fs::path& work) {
  BareTls t;
  t.figures.push_back(lan_tls_stream(ends, bytes, work));
  const BareTlsFigure own = t.figures.front();
  // openssl with the suite the project's stream negotiated (its default
  // otherwise), so both encrypt alike.
  const std::string suite = own.suite.empty() ? "TLS_AES_256_GCM_SHA384" : own.suite;
  // Stays empty when the first reference failed; openssl still runs and can supply the fastest
  // figure.
  if (!own.suite.empty()) t.cipher = own.version + " " + own.suite;
  const std::string side = e2e_side_program().string();
  const std::string total = std::to_string(bytes);
  t.figures.push_back(run_reference(
      "openssl", ends, bytes, work, {side, "openssl-sink", ends.receiver_ip, work.string(), suite},
      [&](const std::string& port) {
        return std::vector<std::string>{side, "openssl-source", ends.receiver_ip, port, suite, total};
      }));
  return t;
}

}  // namespace qv::bench
