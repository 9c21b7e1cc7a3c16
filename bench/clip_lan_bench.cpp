// Clipboard sharing between two core sessions of one account on loopback,
// each figure against its reference in the same run.
//
// A copied text, over a clipboard connection that the first publish opened and the wire cache
// keeps: from the push of a new text clip (sealing included) to the
// sibling's Text event, against a sealed line's round trip on the same
// connection (a pull and its sealed answer, which carries that same text
// back), the reference. push_vs_round_trip is the ratio of the medians (the
// aim is at most 2). publish_us is the whole publish_text_clip to the Text
// event, which dials and runs the key exchange for each clip, for scale.
//
// A copied file: from the paste's fetch to its last byte read through the
// clip stream in 256 KiB calls (the source's serve, the LAN send, the staging
// and the stream's waits for bytes in flight), against the same file sent to
// the sibling as a plain same-account LAN send, to its completion.
// fetch_vs_send is the rate of the first over the second (the aim is at
// least 0.9). 8 MiB in place of a GiB, so the bench stays small on disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "bench/clip_siblings.h"
#include "bench/lan_siblings.h"
#include "bench/median.h"
#include "core/domain/crypto/labels.h"
#include "core/ports/clipboard_listener.h"
#include "core/services/clipboard/clip_seal.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/session_types/null_send_listener.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/clipboard/clip_streams_session.h"
#include "core/transfer/file_meta.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"

namespace detail_clip_lan_bench {

using namespace qv;
using bench::HeardTexts;
using bench::share_clipboards;
using bench::sight_on_lan;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kClipTextBytes = 1024;
constexpr int kRuns = 30;

double micros_since(Steady::time_point start) {
  return std::chrono::duration<double, std::micro>(Steady::now() - start).count();
}

// The sibling's pull and its answer on the wire: the reference round trip.
boost::asio::awaitable<Status> pull_round_trip(const clipboard::ClipPeerHost& host, clipboard::ClipWire& wire,
                                               std::string own_device) {
  auto sealed = clipboard::seal_clip_body(wire.kex_secret.key(), {},
                                          clipboard::clip_device_aad(crypto::labels::kClipboardPull, own_device));
  if (!sealed) co_return fail(ErrorKind::Internal, "seal the pull");
  auto sending = clipboard::push_on_wire(host, *wire.line,
                                         wires::ControlMessage{wires::ClipboardPull{sealed->nonce, sealed->sealed}});
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto receiving = wire.line->recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!std::holds_alternative<wires::ClipboardPullReply>(*reply)) co_return fail(ErrorKind::Protocol, "no pull reply");
  co_return Status{};
}

void BM_ClipTextPushOverCachedWire(benchmark::State& state) {
  bench::Siblings s;
  auto heard = std::make_shared<HeardTexts>();
  if (auto why = share_clipboards(s, heard)) return state.SkipWithError(why);

  const std::string own = s.alpha->identity().current_device_id()->text();
  const std::string text(kClipTextBytes, 't');
  std::vector<double> published, pushed, round_trips;
  auto host = clipboard::clip_peer_host(*s.alpha);
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      auto start = Steady::now();
      auto report = clipboard::publish_text_clip(*s.alpha, text + std::to_string(run));
      if (!report || report->sent != 1 || !heard->wait_for(report->clip_id)) {
        return state.SkipWithError("a published text did not arrive");
      }
      published.push_back(micros_since(start));
    }
    auto cached = host.service->wire_cache.fresh(s.beta_id(), host.clock->mono_ms(), 30'000);
    if (!cached) return state.SkipWithError("no cached wire");
    clipboard::ClipWire wire{cached->line, cached->kex_secret->clone(), s.beta_id()};
    const auto base = static_cast<std::int64_t>(s.alpha->clock().unix_ms());
    for (int run = 0; run < kRuns; ++run) {
      auto clip = clipboard::new_text_clip(own, text + "cached" + std::to_string(run), base + run + 1);
      if (!clip) return state.SkipWithError("clip");
      auto start = Steady::now();
      auto done = s.alpha->runtime()->block_on(clipboard::push_clip(host, wire, *clip));
      if (!done || !heard->wait_for(clip->clip_id)) return state.SkipWithError("a pushed text did not arrive");
      pushed.push_back(micros_since(start));

      start = Steady::now();
      auto trip = s.alpha->runtime()->block_on(pull_round_trip(host, wire, own));
      if (!trip) return state.SkipWithError("the pull was not answered");
      round_trips.push_back(micros_since(start));
    }
  }
  const double p = bench::median_of(pushed), r = bench::median_of(round_trips);
  state.counters["push_us"] = p;
  state.counters["round_trip_us"] = r;
  state.counters["publish_us"] = bench::median_of(published);
  state.counters["push_vs_round_trip"] = r > 0 ? p / r : 0;
}
BENCHMARK(BM_ClipTextPushOverCachedWire)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::size_t kClipFileBytes = 8 << 20;
constexpr std::size_t kStreamCall = 256 * 1024;

void write_bytes(const std::filesystem::path& p, std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + static_cast<char>(i * 31 % 251));
  std::ofstream(p, std::ios::binary) << bytes;
}

void BM_ClipFileFetchedAndStreamed(benchmark::State& state) {
  bench::Siblings s;
  auto heard = std::make_shared<HeardTexts>();
  if (auto why = share_clipboards(s, heard)) return state.SkipWithError(why);
  auto& alpha_clip = s.alpha->clipboard().service();
  alpha_clip.serve_data_port = s.rx->data_addr()->port;
  // The fetch is a clipboard connection to alpha: alpha listens too.
  if (!session::session_set_download_dir(*s.alpha, s.tmp.path() / "alpha-downloads")) {
    return state.SkipWithError("no download folder on alpha");
  }
  sessions::ReceiverOptions o;
  o.bind_ip = "127.0.0.1";
  o.data_port = 0;
  o.control_port = 0;
  auto alpha_rx = sessions::start_receiver(*s.alpha, std::make_shared<bench::Completed>(), o);
  if (!alpha_rx) return state.SkipWithError(("no receiver on alpha: " + alpha_rx.error().text).c_str());
  if (!sight_on_lan(*s.beta, *s.alpha, (*alpha_rx)->control_addr()->port)) return state.SkipWithError("no registry");
  std::vector<double> fetched, sent;
  std::vector<std::uint8_t> buf(kStreamCall);
  int n = 0;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      const auto path = s.tmp.path() / ("copied-" + std::to_string(++n) + ".bin");
      write_bytes(path, kClipFileBytes, static_cast<char>(n));
      auto id = clipboard::publish_file_clip(*s.alpha, {path});
      if (!id || id->empty() || !heard->wait_for(*id)) return state.SkipWithError("the file clip was not announced");
      auto start = Steady::now();
      if (!clipboard::fetch_pending_clip(*s.beta, *id)) return state.SkipWithError("the fetch did not start");
      auto files = clipboard::open_clip_stream(*s.beta, *id);
      if (!files || files->size() != 1) return state.SkipWithError("no clip stream");
      std::uint64_t at = 0;
      for (;;) {
        auto got = clipboard::read_clip_stream(*s.beta, *id, files->front().staging_name, at, buf);
        if (!got) return state.SkipWithError("the stream failed");
        if (*got == 0) break;
        at += *got;
      }
      if (at != kClipFileBytes) return state.SkipWithError("the stream ended short");
      fetched.push_back(micros_since(start));
      // The serve's end is recorded after its last byte: let it go first.
      for (int wait = 0; wait < 1000 && alpha_clip.serves.in_flight() != 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }

      auto meta = transfer::file_meta_of(path, transfer::kDefaultBlockSize);
      if (!meta) return state.SkipWithError("file meta");
      const std::vector<sessions::SendFile> files_sent{sessions::SendFile{*meta, path}};
      start = Steady::now();
      nearby::OwnDeviceSend send;
      send.peer = s.beta_id();
      send.files = files_sent;
      send.listener = std::make_shared<qv::sessions::NullSendListener>();
      auto handle = nearby::run_nearby_send_ladder(nearby::core_nearby_host(s.alpha), std::move(send));
      if (!handle) return state.SkipWithError("the ladder did not open");
      sessions::CoreTransferRequest request;
      request.manifest = files_sent;
      request.peer_account_id = s.account();
      if (!sessions::start_core_transfer(*s.alpha, *handle, std::move(request)) || !s.completed->wait_for_name(path.filename().string())) {
        return state.SkipWithError("the plain send did not arrive");
      }
      sent.push_back(micros_since(start));
    }
  }
  sessions::stop_receiver(*alpha_rx);
  const double f = bench::median_of(fetched), p = bench::median_of(sent);
  state.counters["fetch_ms"] = f / 1000;
  state.counters["send_ms"] = p / 1000;
  state.counters["fetch_vs_send"] = f > 0 ? p / f : 0;
}
BENCHMARK(BM_ClipFileFetchedAndStreamed)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace detail_clip_lan_bench
