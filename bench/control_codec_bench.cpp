// Cost of writing and reading one control line, per message and as lines per
// second (items/s), for the lines a transfer sends most and the largest ones
// it sends: a "progress", a "path-switch" with caps and summary, a bare
// "peer-wifi-caps" and a "session-hello" offering 100 files. The reference
// is the smallest line, a "link-ping", measured in the same run.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/wires/control/control_codec.h"

namespace {

namespace wires = qv::wires;

// Used as both ids of the progress line, as the session id and as the file id of each offered
// file, so those fields are 32 characters wide everywhere.
const std::string kBenchSid = "0123456789abcdef0123456789abcdef";

// Populated caps for the path-switch line; the bare peer-wifi-caps case passes a
// default-constructed value instead, so the two show the cost of filled against unfilled fields.
wires::PeerWifiCapsAdv bench_caps() {
  wires::PeerWifiCapsAdv caps;
  caps.can_host_ap = true;
  caps.can_join_ap = true;
  caps.awdl_token = std::string(32, 'b');
  caps.join_ap_lane = wires::PeerWifiLaneAdv{"disabled", std::string("radio-off"), std::string("auto")};
  caps.hosts_dhcp = true;
  return caps;
}

// The index is the benchmark argument and must stay in step with kLabels and both DenseRange
// calls. Any value outside 0 to 3 falls to the hello here, while bench_label has entries for 0 to
// 4 only.
wires::ControlMessage bench_message(int which) {
  switch (which) {
    case 0:
      return wires::LinkPing{};
    case 1:
      // The two counts are 1073741824 and 1073745920, so the codec handles ten-digit numbers
      // instead of short ones.
      return wires::Progress{kBenchSid, kBenchSid, 1u << 30, (1u << 30) + 4096, 256};
    case 2:
      return wires::PathSwitch{.session_id = kBenchSid,
                               .path = "peer-wifi",
                               .reason = "user-choice",
                               .seq = 7,
                               .offers = {"lan-direct", "server-p2p"},
                               .caps = bench_caps(),
                               .summary = wires::PathSwitchSummary{12, 1u << 31},
                               .why = "faster"};
    case 3:
      return wires::PeerWifiCaps{wires::PeerWifiCapsAdv{}};
    default: {
      wires::SessionHello hello{.session_id = kBenchSid,
                                .device_cert = std::string(400, 'C'),
                                .eph_pub = std::string(43, 'E'),
                                .tls_cert_fp = std::string(64, 'f'),
                                .eph_sig = std::string(86, 'S'),
                                .compat = 2};
      // The optional list has to be engaged before the loop dereferences it.
      hello.files.emplace();
      // Names run from IMG_1000.jpg to IMG_1099.jpg; starting at 1000 keeps them the same length,
      // so the entries are equally large. A size of 3,500,000 fits in one block of 4,194,304,
      // hence the single block hash.
      for (int i = 0; i < 100; ++i) {
        hello.files->push_back(wires::NearbyFileDesc{.file_id = kBenchSid,
                                                     .file_name = "IMG_" + std::to_string(1000 + i) + ".jpg",
                                                     .size = 3'500'000,
                                                     .sha256 = std::string(64, 'a'),
                                                     .merkle_root = std::string(64, 'b'),
                                                     .block_hashes = {std::string(64, 'c')},
                                                     .block_size = 4'194'304});
      }
      return hello;
    }
  }
}

const char* bench_label(int which) {
  static const char* const kLabels[] = {"link-ping (reference)", "progress", "path-switch+caps+summary",
                                        "peer-wifi-caps", "session-hello 100 files"};
  return kLabels[which];
}

// The message is built before the loop, so only encoding and the release of its result are timed.
// One item per iteration makes items/s read as lines per second.
void BM_EncodeControlLine(benchmark::State& state) {
  const auto which = static_cast<int>(state.range(0));
  const wires::ControlMessage msg = bench_message(which);
  for (auto _ : state) benchmark::DoNotOptimize(wires::encode_control_line(msg));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  // Encoded once more after the timed loop, just to learn the length.
  state.counters["line_bytes"] = static_cast<double>(wires::encode_control_line(msg)->size());
  state.SetLabel(bench_label(which));
}
// Both ends are included, giving five runs, with argument 0 as the reference.
BENCHMARK(BM_EncodeControlLine)->DenseRange(0, 4);

void BM_DecodeControlLine(benchmark::State& state) {
  const auto which = static_cast<int>(state.range(0));
  // The input comes from the encoder itself, once and outside the timing, so both benchmarks work
  // on the same line for a given argument.
  const std::string line = *wires::encode_control_line(bench_message(which));
  for (auto _ : state) benchmark::DoNotOptimize(wires::decode_control_line(line));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["line_bytes"] = static_cast<double>(line.size());
  state.SetLabel(bench_label(which));
}
BENCHMARK(BM_DecodeControlLine)->DenseRange(0, 4);

}  // namespace
