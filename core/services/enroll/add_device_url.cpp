#include "core/services/enroll/add_device_url.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/services/enroll/enroll_error.h"

namespace qv::enroll {
namespace detail_add_device_url {

std::unexpected<QvError> bad_qr(std::string detail) { return enroll_fail(EnrollErrorKind::BadQr, std::move(detail)); }

// A socket address with its port: "a.b.c.d:port" or "[v6]:port".
std::expected<ports::SocketAddr, std::string> read_socket_addr(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string("invalid socket address syntax"));
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::unexpected(std::string("invalid socket address syntax"));
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec || (text.starts_with('[') != addr.is_v6())) return std::unexpected(std::string("invalid socket address syntax"));
  std::uint16_t n = 0;
  const auto [end, err] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || err != std::errc{} || end != port.data() + port.size()) {
    return std::unexpected(std::string("invalid socket address syntax"));
  }
  return ports::SocketAddr{addr.to_string(), n};
}

}  // namespace detail_add_device_url

std::string build_add_device_url(const AddDeviceUrl& url) {
  return fmt::format("{}{}/{}/{}/{}", kAddDeviceUrlScheme, crypto::hex_lower(url.enroll_id),
                     url.address ? url.address->to_string() : std::string(), crypto::hex_lower(url.e_eph_pub),
                     crypto::hex_lower(url.e_device_pub));
}

Result<AddDeviceUrl> parse_add_device_url(std::string_view text) {
  using detail_add_device_url::bad_qr;
  if (text.size() <= 14 || !text.starts_with(kAddDeviceUrlScheme)) return bad_qr("bad scheme");
  std::string_view rest = text.substr(kAddDeviceUrlScheme.size());
  const auto s1 = rest.find('/');
  if (s1 == std::string_view::npos) return bad_qr("missing address");
  const auto s2 = rest.find('/', s1 + 1);
  if (s2 == std::string_view::npos) return bad_qr("missing e_eph_pub");
  const auto s3 = rest.find('/', s2 + 1);
  if (s3 == std::string_view::npos) return bad_qr("missing e_device_pub");
  const auto s4 = rest.find('/', s3 + 1);
  const std::string_view id = rest.substr(0, s1);
  const std::string_view addr = rest.substr(s1 + 1, s2 - s1 - 1);
  const std::string_view eph = rest.substr(s2 + 1, s3 - s2 - 1);
  const std::string_view dev = s4 == std::string_view::npos ? rest.substr(s3 + 1) : rest.substr(s3 + 1, s4 - s3 - 1);

  AddDeviceUrl out;
  if (!crypto::hex_decode_into(id, out.enroll_id)) return bad_qr("bad enroll_id");
  auto a = detail_add_device_url::read_socket_addr(addr);
  if (!a) return bad_qr("bad address: " + a.error());
  out.address = std::move(*a);
  if (!crypto::hex_decode_into(eph, out.e_eph_pub)) return bad_qr("bad e_eph_pub");
  if (!crypto::hex_decode_into(dev, out.e_device_pub)) return bad_qr("bad e_device_pub");
  return out;
}

}  // namespace qv::enroll
