// Sealing a file into a mailbox envelope, producing every block for the
// upload and opening it again, against the bare primitives that work is made
// of: the same bytes read three times from the page cache (the hash pass:
// SHA-256; the sealed-block pass: ChaCha20-Poly1305 and SHA-256 over the
// sealed bytes; the upload: ChaCha20-Poly1305 again) and the receiver's
// ChaCha20-Poly1305 open and SHA-256. Counter envelope_vs_bare: the bare loop's
// time over the envelope's (1 = no overhead; the aim is at least 0.8). The
// file is 8 MiB, so a run stays small on disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "core/domain/crypto/aead.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/transfer/mailbox/mailbox_envelope.h"
#include "core/transfer/mailbox/mailbox_header.h"

namespace qv::transfer {
namespace {

constexpr std::size_t kFileSize = 8 * 1024 * 1024;
constexpr std::size_t kChunk = 262'144;

void BM_MailboxEnvelopeSealAndOpen(benchmark::State& state) {
  namespace fs = std::filesystem;
  using Clock = std::chrono::steady_clock;
  const fs::path dir = fs::path(QV_BENCH_TMP) / ("mailbox-envelope-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path path = dir / "source";
  {
    crypto::Bytes bytes(kFileSize);
    crypto::random_bytes(bytes);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const auto recipient = crypto::generate_x25519_keypair();
  const auto key = crypto::random_secret(32);
  Clock::duration ours{}, bare{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    MailboxSource s;
    s.path = path;
    s.recipient = recipient.public_key;
    s.filename = "source";
    s.mime = "application/octet-stream";
    auto env = build_file_envelope(std::move(s));
    if (!env) {
      state.SkipWithError(env.error().text.c_str());
      break;
    }
    auto block0 = envelope_block(*env, 0);
    auto opened = open_mailbox_header(*block0, std::span(&recipient.secret, 1), {});
    std::uint64_t plain = 0;
    for (std::uint32_t n = 1; n < env->block_count && opened; ++n) {
      auto frame = envelope_block(*env, n);
      const FrameExpectation expect{opened->file_key.key(), opened->session_id, opened->file_id, n - 1,
                                    n == env->data_blocks, opened->block_hashes[n - 1]};
      auto block = open_block_frame(expect, *frame);
      if (block) plain += block->size();
    }
    ours += Clock::now() - t0;
    if (plain != kFileSize) {
      state.SkipWithError("the envelope did not open to the file");
      break;
    }

    t0 = Clock::now();
    std::uint64_t seen = 0;
    crypto::Bytes chunk(kChunk);
    for (int pass = 0; pass < 3; ++pass) {
      std::ifstream in(path, std::ios::binary);
      crypto::Sha256 whole;
      while (in.read(reinterpret_cast<char*>(chunk.data()), chunk.size()) || in.gcount() > 0) {
        const crypto::ByteView got(chunk.data(), static_cast<std::size_t>(in.gcount()));
        if (pass == 0) {
          whole.update(got);
          benchmark::DoNotOptimize(crypto::sha256_digest(got));
          continue;
        }
        auto sealed = crypto::aead_seal(key.key(), crypto::AeadNonce{}, got, {});
        if (pass == 1) {
          whole.update(sealed);
          continue;
        }
        auto back = crypto::aead_open(key.key(), crypto::AeadNonce{}, sealed, {});
        benchmark::DoNotOptimize(crypto::sha256_digest(*back));
        seen += back->size();
      }
      benchmark::DoNotOptimize(whole.finish());
    }
    bare += Clock::now() - t0;
    benchmark::DoNotOptimize(seen);
  }
  state.counters["envelope_vs_bare"] =
      std::chrono::duration<double>(bare).count() / std::chrono::duration<double>(ours).count();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kFileSize));
  fs::remove_all(dir);
}
BENCHMARK(BM_MailboxEnvelopeSealAndOpen)->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
}  // namespace qv::transfer
