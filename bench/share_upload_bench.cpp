// A share link of 64 files of 1 MiB through the loopback test account server,
// its encryption and upload (each file read and sealed twice, once for the
// signed digest and once as it streams, every blob sent; timed from the
// first progress report to the last, so the password's derivation, which
// the crypto bench weighs on its own, is not in it) against its floor: one bare AES-256-GCM pass
// over the same bytes in the same chunks, plus curl sending blobs of the same
// sizes, already sealed, to a share of their own (aim: at least 0.7). Both
// run turn about in each iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/account_with_friends.h"
#include "bench/bare_aes_gcm.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/request_contract.h"
#include "core/ports/share_listener.h"
#include "core/platform/http/http_client_pool.h"
#include "core/services/groups/group_store.h"
#include "core/services/share/share_format.h"
#include "core/session/server_api_access.h"
#include "core/session/share/share_links.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::bench_share_upload {

using Clock = std::chrono::steady_clock;

// When the upload began (0 sent) and ended (the total sent).
struct UploadTimes final : ShareListener {
  Clock::time_point first, last;
  void on_upload_progress(std::string_view, std::uint64_t sent, std::uint64_t total) override {
    if (sent == 0) first = Clock::now();
    if (sent == total) last = Clock::now();
  }
};

constexpr std::size_t kFiles = 64;
constexpr std::size_t kMiB = 1024 * 1024;

void BM_ShareUpload64x1MiBVsGcmAndCurl(benchmark::State& state) {
  bench::AccountWithFriends a(0);
  if (!a.error.empty()) {
    state.SkipWithError(a.error.c_str());
    return;
  }
  auto who = session::server_request_identity(*a.core);
  auto client = platform::pooled_http_client();
  if (!who || !client) {
    state.SkipWithError("no request identity or http client");
    return;
  }
  wires::HttpServerApi api(a.server->base_url(), *client);
  const auto dir = a.dir.path() / "share-bench";
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths;
  std::string file_bytes(kMiB, '\0');
  for (std::size_t i = 0; i < kFiles; ++i) {
    crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(file_bytes.data()), file_bytes.size()));
    paths.push_back((dir / fmt::format("f{}.bin", i)).string());
    std::ofstream(paths.back(), std::ios::binary) << file_bytes;
  }
  // The reference's bodies: a sealed blob's size of random bytes.
  const std::uint64_t blob = share::share_blob_size_of(kMiB);
  std::string body(blob, '\0');
  crypto::random_bytes(std::span(reinterpret_cast<std::uint8_t*>(body.data()), body.size()));
  std::ofstream(dir / "blob", std::ios::binary) << body;
  const std::string digest = crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(body)));
  std::string all(kFiles * kMiB, '\0');
  std::string sealed(kMiB + 16, '\0');
  unsigned char key[32] = {7};

  auto times = std::make_shared<UploadTimes>();
  a.core->group_stores().share_listener.with([&](std::shared_ptr<ShareListener>& l) { l = times; });
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto made = share::share_create_core(*a.core, paths);
    const auto t0 = times->first;
    const auto t1 = times->last;
    if (!made) {
      state.SkipWithError(made.error().text.c_str());
      return;
    }
    // The reference: a share of the same blob sizes, its blobs sent by one
    // curl process on one connection, and the sealing done bare.
    const auto now = static_cast<std::int64_t>(a.clock.unix_ms() / 1000);
    nlohmann::json create = {{"salt", "AAAAAAAAAAAAAAAAAAAAAA=="}, {"verifier", "v"}, {"wrapped_k", "w"},
                             {"sealed_manifest", "m"},          {"blob_sizes", std::vector<std::uint64_t>(kFiles, blob)},
                             {"chunk_size", share::kShareSealedChunkBytes}};
    const wires::BodySigner signer{who->account_id, who->device_id, who->signing_seed.key()};
    auto reference = api.api_create_share(wires::sign_request_body(std::move(create), signer, "POST", wires::shares_path(), now));
    if (!reference) {
      state.SkipWithError("reference create failed");
      return;
    }
    std::string config;
    for (std::size_t i = 0; i < kFiles; ++i) {
      const auto path = wires::share_blob_path(reference->share_id, i);
      const std::string contract = request_contract_with_body(who->account_id, "PUT", path, now, digest);
      const std::string sig = crypto::ed25519_sign_b64(crypto::as_bytes(contract), who->signing_seed.key());
      config += fmt::format(
          "{}url = \"{}{}\"\nrequest = \"PUT\"\noutput = \"/dev/null\"\nheader = \"X-Device-ID: {}\"\n"
          "header = \"X-Timestamp: {}\"\nheader = \"X-Signature: {}\"\nheader = \"Content-Type: application/octet-stream\"\n"
          "data-binary = \"@{}\"\n",
          i ? "next\n" : "", a.server->base_url(), path, who->device_id, now, sig, (dir / "blob").string());
    }
    std::ofstream(dir / "put.conf") << config;
    const std::string cmd = fmt::format("curl --silent --show-error --fail --config '{}'", (dir / "put.conf").string());
    const auto t2 = Clock::now();
    bench::bare_aes_gcm_chunks(key, reinterpret_cast<const unsigned char*>(all.data()), all.size(),
                               reinterpret_cast<unsigned char*>(sealed.data()));
    const bool sent = std::system(cmd.c_str()) == 0;
    const auto t3 = Clock::now();
    if (!sent) {
      state.SkipWithError("reference upload failed");
      return;
    }
    benchmark::DoNotOptimize(sealed.data());
    ours += t1 - t0;
    bare += t3 - t2;
  }
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double bare_s = std::chrono::duration<double>(bare).count();
  const double mib = static_cast<double>(kFiles) * static_cast<double>(state.iterations());
  state.counters["ours_MiB/s"] = mib / ours_s;
  state.counters["reference_MiB/s"] = mib / bare_s;
  state.counters["ours_vs_reference"] = bare_s / ours_s;
}
BENCHMARK(BM_ShareUpload64x1MiBVsGcmAndCurl)->Unit(benchmark::kMillisecond)->Iterations(4)->UseRealTime();

}  // namespace qv::bench_share_upload
