#include "core/transports/transport_provider.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "core/domain/utf8.h"
#include "core/transports/rungs.h"

namespace qv::transports {

namespace asio = boost::asio;

namespace {

// The code point of the well-formed UTF-8 sequence of `len` bytes at `i`.
char32_t code_point_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// `s` without surrounding white space; `s` is valid UTF-8.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    const std::size_t len = utf8_sequence_length(s, start);
    if (!is_unicode_white_space(code_point_at(s, start, len))) break;
    start += len;
  }
  std::size_t end = start;
  std::size_t kept = start;
  while (end < s.size()) {
    const std::size_t len = utf8_sequence_length(s, end);
    if (!is_unicode_white_space(code_point_at(s, end, len))) kept = end + len;
    end += len;
  }
  return s.substr(start, kept - start);
}

}  // namespace

bool env_switch_on(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return false;
  const std::string_view value(raw);
  if (!is_valid_utf8(value)) return false;
  std::string v(trim_unicode_space(value));
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

TransportProvider::TransportProvider(std::shared_ptr<WebRtcTransportPort> webrtc, lan::LanTimeouts timeouts)
    : webrtc_(std::move(webrtc)), state_(std::make_shared<TransportProviderState>()), timeouts_(timeouts) {}

std::shared_ptr<ports::DataRung> TransportProvider::lan_direct_rung(std::string tls_cert_fp, std::string base_url) {
  return std::make_shared<LanDataRung>(ports::RungClass::LanDirect, std::move(tls_cert_fp), std::move(base_url), timeouts_);
}

std::shared_ptr<ports::DataRung> TransportProvider::peer_wifi_rung(std::string tls_cert_fp, std::string base_url) {
  return std::make_shared<LanDataRung>(ports::RungClass::PeerWifi, std::move(tls_cert_fp), std::move(base_url), timeouts_);
}

std::shared_ptr<ports::DataRung> TransportProvider::webrtc_rung(std::shared_ptr<ports::ControlTransport> line,
                                                               ports::SessionId session,
                                                               std::chrono::nanoseconds answer_limit) {
  return std::make_shared<WebRtcDataRung>(webrtc_, state_, std::move(line), session, answer_limit);
}

std::shared_ptr<lan::LanDataPath> TransportProvider::lan_data_path(std::string tls_cert_fp, std::string base_url) {
  return std::make_shared<lan::LanDataPath>(std::move(tls_cert_fp), std::move(base_url), std::nullopt, timeouts_);
}

std::shared_ptr<lan::LanDataPath> TransportProvider::lan_data_path_binding(std::string tls_cert_fp, std::string base_url) {
  return std::make_shared<lan::LanDataPath>(std::move(tls_cert_fp), std::move(base_url), true, timeouts_);
}

asio::awaitable<Result<std::shared_ptr<ports::DataPath>>> TransportProvider::open_webrtc_path(
    std::shared_ptr<ports::ControlTransport> line, ports::SessionId session, std::chrono::nanoseconds answer_limit) {
  if (!webrtc_) co_return fail(webrtc_not_installed());
  auto opened = co_await webrtc_->relay_backed_rung(state_, std::move(line), session);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return webrtc_->webrtc_data_path(new_rung_state(std::move(*opened), answer_limit));
}

Result<lan::DataServerStart> TransportProvider::start_dataplane_server(std::string_view bind_addr, std::uint16_t port,
                                                                      crypto::Bytes cert_der, crypto::SecretBytes key_der,
                                                                      crypto::KeyView default_transfer_key) {
  return lan::start_dataplane_server(bind_addr, port, std::move(cert_der), std::move(key_der), default_transfer_key);
}

asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> TransportProvider::open_webrtc_receiver(
    std::shared_ptr<ports::ControlTransport> line, ports::SessionId session,
    std::shared_ptr<WebrtcRecvHandler> handler) {
  if (!webrtc_) co_return fail(webrtc_not_installed());
  co_return co_await webrtc_->open_webrtc_receiver(std::move(line), session, std::move(handler));
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> TransportProvider::reflexive_cache() {
  if (!webrtc_) co_return std::nullopt;
  co_return co_await webrtc_->reflexive_cache();
}

std::optional<std::pair<std::string, std::string>> TransportProvider::server_candidate() {
  if (!webrtc_) return std::nullopt;
  return webrtc_->server_candidate();
}

std::chrono::seconds TransportProvider::webrtc_negotiation_limit(bool flag) const {
  return flag ? std::chrono::seconds(90) : std::chrono::seconds(20);
}

IcePolicy TransportProvider::ice_policy() const {
  return env_switch_on("QV_FORCE_RELAY") ? IcePolicy::RelayOnly : IcePolicy::All;
}

bool TransportProvider::force_webrtc() const { return env_switch_on("QV_FORCE_WEBRTC"); }

std::optional<std::string> TransportProvider::selected_pair_text(ports::SessionId session) const {
  if (!webrtc_) return std::nullopt;
  return webrtc_->selected_pair_text(session);
}
void TransportProvider::install_relay_minter(std::shared_ptr<wires::RelayMinter> minter, RuntimeHandle runtime) {
  if (webrtc_) webrtc_->install_relay_minter(std::move(minter), std::move(runtime));
}
void TransportProvider::relay_hold_bind(ports::SessionId session, std::array<std::uint8_t, 16> transfer_key,
                                        std::uint64_t bytes) {
  if (webrtc_) webrtc_->relay_hold_bind(session, transfer_key, bytes);
}
void TransportProvider::relay_hold_request_early(ports::SessionId session, bool candidate) {
  if (webrtc_) webrtc_->relay_hold_request_early(session, candidate);
}
void TransportProvider::relay_hold_set_bytes(ports::SessionId session, std::uint64_t bytes) {
  if (webrtc_) webrtc_->relay_hold_set_bytes(session, bytes);
}
void TransportProvider::relay_hold_end(ports::SessionId session) {
  if (webrtc_) webrtc_->relay_hold_end(session);
}

}  // namespace qv::transports
