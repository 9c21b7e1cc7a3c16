/*
 * Defines the service's fixed identifiers, which differ in their fourth byte, and converts UUIDs
 * to and from text so that parsing a written UUID gives it back.
 */
#include "ble/gatt/gatt_platform.h"

#include <algorithm>

#include "core/domain/crypto/hex.h"

namespace qv::ble::gatt {

namespace {

constexpr Uuid control_uuid(std::uint8_t fourth) {
  return Uuid{{0xc6, 0xe9, 0x00, fourth, 0x0b, 0x1e, 0x4d, 0x54, 0x9b, 0x2e, 0x7f, 0x3c, 0x0c, 0x6e, 0x9d, 0x00}};
}

}  // namespace

const Uuid kControlService = control_uuid(0x02);
const Uuid kRxCharacteristic = control_uuid(0x03);
const Uuid kTxCharacteristic = control_uuid(0x04);
const Uuid kTagCharacteristic = control_uuid(0x07);

std::string uuid_text(const Uuid& u) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < u.bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which puts them at text positions 8, 13, 18 and 23.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[u.bytes[i] >> 4]);
    out.push_back(kDigits[u.bytes[i] & 0x0f]);
  }
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return std::nullopt;
  std::string digits;
  digits.reserve(32);
  for (char c : text) {
    if (c != '-') digits.push_back(c);
  }
  // The 36 characters less four hyphens leave 32, so an extra hyphen anywhere else is caught here.
  if (digits.size() != 32) return std::nullopt;
  auto bytes = crypto::hex_decode_array<16>(digits);
  if (!bytes) return std::nullopt;
  Uuid u;
  std::copy(bytes->begin(), bytes->end(), u.bytes.begin());
  return u;
}

}  // namespace qv::ble::gatt
