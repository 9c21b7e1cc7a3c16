// A file through the sealed mailbox of the loopback test account server:
// uploaded (each block produced, sealed, signed and sent) and fetched (each
// block downloaded, opened, checked and written, the whole file checked),
// against curl sending the very same stored blocks to a fresh item as bare
// signed requests and reading them back, one curl process each way on one
// connection (aim: at least 0.7). Both run turn about in each iteration.
// The argument is the file's size: 64 MiB, and 256 MiB as a person's large
// file into and out of the mailbox.
#include <benchmark/benchmark.h>

#include "core/services/mailbox/mailbox_error.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/platform/clocks.h"
#include "core/platform/http/http_client_pool.h"
#include "core/services/mailbox/mailbox_receive.h"
#include "core/services/mailbox/mailbox_upload.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/http_server_api.h"
#include "core/wires/server_api/server_test_account_internal.h"
#include "testing/account_server.h"

namespace qv::bench_mailbox {

using Clock = std::chrono::steady_clock;
using wires::testing::TestAccount;

constexpr std::int64_t kMiB = 1024 * 1024;

mailbox::MailboxServer signer_of(const std::shared_ptr<ServerApi>& api, const TestAccount& who) {
  mailbox::MailboxServer s;
  s.api = api;
  s.account_id = who.id;
  s.device_id = who.device.id;
  s.device_seed = who.device.key.seed.clone();
  s.now_secs = [] { return static_cast<std::int64_t>(unix_now_secs()); };
  return s;
}

// One curl run over `sections` (a config of its own, quoted values).
bool run_curl(const std::filesystem::path& config, const std::vector<std::string>& sections) {
  {
    std::ofstream out(config);
    for (std::size_t i = 0; i < sections.size(); ++i) out << (i ? "next\n" : "") << sections[i];
  }
  const std::string cmd = fmt::format("curl --silent --show-error --fail --config '{}'", config.string());
  return std::system(cmd.c_str()) == 0;
}

std::string curl_section(const std::string& url, const mailbox::MailboxServer& who, std::string_view method,
                         std::string_view path, std::string_view digest, const std::string& body_file) {
  const auto ts = who.now_secs();
  std::string s = fmt::format("url = \"{}\"\ninsecure\nrequest = \"{}\"\noutput = \"/dev/null\"\n", url, method);
  s += fmt::format("header = \"X-Device-ID: {}\"\nheader = \"X-Timestamp: {}\"\nheader = \"X-Signature: {}\"\n",
                   who.device_id, ts, who.header_signature(method, path, ts, digest));
  if (!body_file.empty()) {
    s += fmt::format("header = \"Content-Type: application/octet-stream\"\ndata-binary = \"@{}\"\n", body_file);
  }
  return s;
}

void BM_MailboxUploadAndFetchVsCurl(benchmark::State& state) {
  const auto file_bytes = static_cast<std::size_t>(state.range(0));
  auto started = testing::TestAccountServer::start();
  if (!started) {
    state.SkipWithError(started.error().c_str());
    return;
  }
  auto server = std::move(*started);
  auto client = platform::pooled_http_client();
  auto bulk = platform::pooled_bulk_http_client();
  if (!client || !bulk) {
    state.SkipWithError("no http client");
    return;
  }
  // Blocks go over the bulk client, as the core's own server API sends them.
  auto api = std::make_shared<wires::HttpServerApi>(server->base_url(), *client, *bulk);
  TestAccount a, b;
  if (!wires::testing::provision(*api, a) || !wires::testing::provision(*api, b)) {
    state.SkipWithError("could not provision the accounts");
    return;
  }
  const auto sender = signer_of(api, a);
  const auto recipient = signer_of(api, b);
  const auto dir = std::filesystem::path(QV_BENCH_TMP) / "mailbox-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::string bytes(file_bytes, '\0');
    std::uint32_t x = 2463534242u;
    for (auto& c : bytes) {
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      c = static_cast<char>(x);
    }
    std::ofstream(dir / "source", std::ios::binary) << bytes;
  }
  const auto key = crypto::generate_x25519_keypair();
  transfer::MailboxSource source;
  source.path = dir / "source";
  source.recipient = key.public_key;
  source.filename = "source";
  source.mime = "application/octet-stream";
  auto envelope = transfer::build_file_envelope(std::move(source));
  if (!envelope) {
    state.SkipWithError("no envelope");
    return;
  }
  // The reference's bodies: the stored blocks, made once.
  std::vector<std::string> digests;
  for (std::uint32_t n = 0; n < envelope->block_count; ++n) {
    auto block = transfer::envelope_block(*envelope, n);
    if (!block) {
      state.SkipWithError("a block did not build");
      return;
    }
    digests.push_back(crypto::hex_lower(crypto::sha256_digest(*block)));
    std::ofstream(dir / fmt::format("block{}", n), std::ios::binary)
        .write(reinterpret_cast<const char*>(block->data()), static_cast<std::streamsize>(block->size()));
  }
  std::vector<crypto::SecretBytes> keys;
  keys.push_back(key.secret.clone());
  const transfer::MailboxSenderKeys no_roster = [](std::string_view) -> std::optional<crypto::Ed25519PublicKey> {
    return std::nullopt;
  };

  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto item = mailbox::mailbox_upload(sender, b.id, b.device.id, *envelope, 0, std::nullopt);
    if (!item) {
      state.SkipWithError("upload failed");
      return;
    }
    auto list = mailbox::list_mailbox_items(recipient);
    auto fetched = list && !list->empty()
                       ? mailbox::fetch_and_open_mailbox_item(recipient, list->back(), keys, no_roster, dir / "partial")
                       : mailbox::MailboxResult<mailbox::FetchedMailboxItem>(
                             std::unexpected(mailbox::MailboxError{mailbox::MailboxError::Other{"not listed"}}));
    const auto t1 = Clock::now();
    if (!fetched) {
      state.SkipWithError(("fetch failed: " + mailbox::mailbox_error_text(fetched.error())).c_str());
      return;
    }
    (void)mailbox::complete_mailbox_item(recipient, *item);
    std::filesystem::remove(dir / "partial");

    // The reference: a fresh item, its blocks sent and read back by curl.
    nlohmann::json create = {{"block_count", envelope->block_count}, {"block_size", envelope->block0_len},
                             {"file_hash", envelope->file_hash},     {"size_bytes", envelope->total_size},
                             {"to_account", b.id},                   {"to_device", b.device.id},
                             {"ttl_seconds", 0}};
    auto made = api->api_create_mailbox_item(sender.signed_body(std::move(create), wires::mailbox_path()));
    if (!made) {
      state.SkipWithError("reference create failed");
      return;
    }
    std::vector<std::string> puts, gets;
    for (std::uint32_t n = 0; n < envelope->block_count; ++n) {
      const auto path = wires::mailbox_block_path(made->item_id, n);
      puts.push_back(curl_section(server->base_url() + path, sender, "POST", path, digests[n],
                                  (dir / fmt::format("block{}", n)).string()));
      gets.push_back(curl_section(server->base_url() + path, recipient, "GET", path, "", ""));
    }
    const auto t2 = Clock::now();
    const bool sent = run_curl(dir / "put.conf", puts);
    const auto t3 = Clock::now();
    const auto finalize_path = wires::mailbox_finalize_path(made->item_id);
    if (!sent || !api->api_finalize_mailbox_item(made->item_id, sender.signed_body(nlohmann::json::object(), finalize_path))) {
      state.SkipWithError("reference upload failed");
      return;
    }
    const auto t4 = Clock::now();
    const bool read = run_curl(dir / "get.conf", gets);
    const auto t5 = Clock::now();
    if (!read) {
      state.SkipWithError("reference fetch failed");
      return;
    }
    (void)mailbox::complete_mailbox_item(recipient, made->item_id);
    ours += t1 - t0;
    bare += (t3 - t2) + (t5 - t4);
  }
  std::filesystem::remove_all(dir);
  const double ours_s = std::chrono::duration<double>(ours).count();
  const double bare_s = std::chrono::duration<double>(bare).count();
  const double mib = static_cast<double>(file_bytes) / (1024.0 * 1024.0) * static_cast<double>(state.iterations());
  state.counters["ours_MiB/s"] = mib / ours_s;
  state.counters["curl_MiB/s"] = mib / bare_s;
  state.counters["ours_vs_curl"] = bare_s / ours_s;
}
BENCHMARK(BM_MailboxUploadAndFetchVsCurl)->Arg(64 * kMiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MailboxUploadAndFetchVsCurl)->Arg(256 * kMiB)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace qv::bench_mailbox
