// qv-dataplane send: the sending side alone, over the real data client.
//
//   qv-dataplane send URL FP FILE --session S --key K [--eph E] [--file-id F]
//                     [--block-size N] [--offset N --token T] [--pause-after B]
//
// Prepares FILE (unless a token is given) and streams its sealed frames from
// the sealed offset N (0 by default); prints each answer as a JSON line:
//   {"prepare":{"session_id":..,"tokens":{..},"upload_stream":..}}
//   {"sent":<sealed bytes handed to the connection, resends included>}
//   {"upload_stream":true}      or      {"error":"..."}
// E is the session's ephemeral key (64 hex; all zero by default). With
// --pause-after the sender writes exactly B bytes of the stream (cutting a
// frame where B falls), prints {"paused":B} and then waits forever, so a test
// can kill it mid-stream knowing what reached the wire.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transfer/file_meta.h"
#include "core/transfer/sealed_block_frame.h"
#include "core/transports/lan/localsend/lan_data_path.h"

namespace {

namespace asio = boost::asio;

void send_print(const nlohmann::json& j) { std::cout << j.dump() << std::endl; }

// The file's sealed frames from block `first` on, one frame per chunk, sealed
// as they are asked for; restartable.
class FileFrameSource final : public qv::ports::BodySource {
 public:
  FileFrameSource(std::string path, qv::transfer::FileMeta meta, qv::crypto::ByteArray<32> key,
                  qv::transfer::SessionIdBytes sid, std::uint64_t first, std::optional<std::uint64_t> pause_after)
      : in_(path, std::ios::binary), meta_(std::move(meta)), key_(key), sid_(sid), first_(first),
        pause_after_(pause_after) {}
  asio::awaitable<qv::ports::DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
    if (i == 0) at_ = 0;
    // Asked for the next chunk: everything handed out so far has been written.
    if (pause_after_ && at_ >= *pause_after_) co_await pause_forever();
    const std::uint64_t block = first_ + i;
    const std::uint64_t n = meta_.block_hashes.size();
    if (block >= n) co_return std::optional<std::span<const std::uint8_t>>{};
    const std::uint64_t at = block * meta_.block_size;
    const std::uint64_t len = std::min<std::uint64_t>(meta_.block_size, meta_.size - at);
    plain_.resize(len);
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(at));
    if (!in_.read(reinterpret_cast<char*>(plain_.data()), static_cast<std::streamsize>(len))) {
      co_return qv::ports::data_fail(qv::ports::DataPlaneError::transport("read block: short read"));
    }
    auto frame = qv::transfer::seal_block_frame(key_, sid_, meta_.file_id, block, block + 1 == n, plain_);
    if (!frame) co_return qv::ports::data_fail(qv::ports::DataPlaneError::transport(frame.error().text));
    frame_ = std::move(*frame);
    std::span<const std::uint8_t> out(frame_);
    if (pause_after_ && at_ + out.size() > *pause_after_) out = out.first(static_cast<std::size_t>(*pause_after_ - at_));
    at_ += out.size();
    handed_ += out.size();
    co_return std::optional<std::span<const std::uint8_t>>(out);
  }
  std::uint64_t handed_out() const { return handed_; }

 private:
  asio::awaitable<void> pause_forever() {
    std::cout << nlohmann::json({{"paused", at_}}).dump() << std::endl;
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    for (;;) co_await never.async_wait(asio::use_awaitable);
  }

  std::ifstream in_;
  qv::transfer::FileMeta meta_;
  qv::crypto::ByteArray<32> key_;
  qv::transfer::SessionIdBytes sid_;
  std::uint64_t first_;
  std::optional<std::uint64_t> pause_after_;
  std::uint64_t at_ = 0;      // bytes handed out in this attempt of the stream
  std::uint64_t handed_ = 0;  // over all attempts
  qv::crypto::Bytes plain_;
  qv::crypto::Bytes frame_;
};

// The length of block `i`'s frame: 4 length bytes, the block and its tag.
std::uint64_t sealed_frame_length(const qv::transfer::FileMeta& m, std::uint64_t i) {
  const std::uint64_t at = i * m.block_size;
  return 4 + std::min<std::uint64_t>(m.block_size, m.size - at) + 16;
}

}  // namespace

int dp_send(const std::vector<std::string>& args) {
  using namespace qv;
  if (args.size() < 4) {
    std::cerr << "usage: qv-dataplane send URL FP FILE --session S --key K [--eph E] [--file-id F] [--block-size N] "
                 "[--offset N --token T] [--pause-after B]\n";
    return 2;
  }
  const std::string url = args[1], fp = args[2], file = args[3];
  std::string session_hex, key_hex, eph_hex(64, '0'), file_id_hex, token;
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> pause_after;
  std::uint32_t block = 0;
  for (std::size_t i = 4; i + 1 < args.size(); i += 2) {
    const auto& k = args[i];
    const auto& v = args[i + 1];
    if (k == "--session") session_hex = v;
    else if (k == "--key") key_hex = v;
    else if (k == "--eph") eph_hex = v;
    else if (k == "--file-id") file_id_hex = v;
    else if (k == "--offset") offset = std::stoull(v);
    else if (k == "--token") token = v;
    else if (k == "--pause-after") pause_after = std::stoull(v);
    else if (k == "--block-size") block = static_cast<std::uint32_t>(std::stoul(v));
  }
  auto sid = crypto::hex_decode_array<16>(session_hex);
  auto key = crypto::hex_decode_array<32>(key_hex);
  auto eph = crypto::hex_decode_array<32>(eph_hex);
  if (!sid || !key || !eph) {
    send_print({{"error", "--session (32 hex), --key and --eph (64 hex) are required"}});
    return 2;
  }
  auto meta = transfer::file_meta_of(file, block);
  if (!meta) {
    send_print({{"error", format_qv_error(meta.error())}});
    return 1;
  }
  if (!file_id_hex.empty()) {
    auto fid = crypto::hex_decode_array<16>(file_id_hex);
    if (!fid) {
      send_print({{"error", "--file-id must be 32 hex"}});
      return 2;
    }
    meta->file_id = *fid;
  }
  // The offset must be a frame boundary of this file's sealed stream.
  std::uint64_t first = 0, sealed_at = 0, sealed_total = 0;
  for (std::uint64_t i = 0; i < meta->block_hashes.size(); ++i) sealed_total += sealed_frame_length(*meta, i);
  while (sealed_at < offset && first < meta->block_hashes.size()) sealed_at += sealed_frame_length(*meta, first++);
  if (sealed_at != offset) {
    send_print({{"error", "offset is not a sealed-block boundary"}});
    return 2;
  }

  asio::io_context ctx;
  auto path = lan::new_lan_data_path(fp, url);
  auto run = [&]() -> asio::awaitable<int> {
    std::vector<transfer::FileMeta> files;
    files.push_back(*meta);
    if (token.empty()) {
      auto prepared = co_await path->prepare_upload(*sid, *eph, std::move(files));
      if (!prepared) {
        send_print({{"error", format_qv_error(ports::to_qv_error(prepared.error()))}});
        co_return 1;
      }
      send_print({{"prepare",
                   {{"session_id", crypto::hex_lower(prepared->session_id)},
                    {"tokens", prepared->tokens},
                    {"upload_stream", prepared->upload_stream}}}});
      const auto it = prepared->tokens.find(crypto::hex_lower(meta->file_id));
      if (it == prepared->tokens.end()) {
        send_print({{"error", "no token for the file"}});
        co_return 1;
      }
      token = it->second;
    }
    auto body = std::make_shared<FileFrameSource>(file, *meta, *key, *sid, first, pause_after);
    auto r = co_await path->upload_stream(*sid, meta->file_id, token, offset, sealed_total - offset, body);
    send_print({{"sent", body->handed_out()}});
    if (!r) {
      send_print({{"error", format_qv_error(ports::to_qv_error(r.error()))}});
      co_return 1;
    }
    send_print({{"upload_stream", *r}});
    co_await path->close();
    co_return *r ? 0 : 1;
  };
  auto done = asio::co_spawn(ctx, run(), asio::use_future);
  ctx.run();
  return done.get();
}
