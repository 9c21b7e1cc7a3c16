#include "core/platform/peer_wifi/awdl_dial_tokens.h"

#include <map>

#include "core/domain/named_mutex.h"

namespace qv::platform {

namespace {

NamedMutex<std::map<ports::SocketAddr, AwdlDialToken>>& dial_token_registry() {
  // Never destroyed: dials may still look it up while the process exits.
  static auto* reg = new NamedMutex<std::map<ports::SocketAddr, AwdlDialToken>>("awdl dial-token registry lock");
  return *reg;
}

}  // namespace

void register_awdl_dial_token(const ports::SocketAddr& addr, const AwdlDialToken& token) {
  dial_token_registry().with([&](auto& m) { m[addr] = token; });
}

void forget_awdl_dial_token(const ports::SocketAddr& addr) {
  dial_token_registry().with([&](auto& m) { m.erase(addr); });
}

std::optional<AwdlDialToken> awdl_dial_token_check(const ports::SocketAddr& addr) {
  return dial_token_registry().with([&](const auto& m) -> std::optional<AwdlDialToken> {
    const auto it = m.find(addr);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

boost::asio::awaitable<ports::IoStatus> awdl_loopback_write(ports::RawStream& stream,
                                                            std::span<const std::uint8_t> bytes) {
  co_return co_await ports::write_all(stream, bytes);
}

}  // namespace qv::platform
