// The file provider socket's bytes, written out once by hand: both halves of
// the protocol (the desktop side's server and the FUSE program's client) are
// checked against this one table, so neither can drift with the other.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv::testing::fp_golden {

inline std::string bytes(std::initializer_list<unsigned char> b) { return std::string(b.begin(), b.end()); }
// Little-endian integers, for requests and replies a test builds.
inline std::string le32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
inline std::string le64(std::uint64_t v) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// LIST: exactly these two bytes.
inline const std::string kListRequest = bytes({0x03, 0x01});
// FETCH("ab", 0, 0): 24 bytes (2 of header, 4 + 2 of id, 8 + 8 of range).
inline const std::string kFetchAbWhole = bytes({0x03, 0x02, 0x02, 0x00, 0x00, 0x00, 'a', 'b',
                                                0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
// FETCH("g-1", 100, 50).
inline const std::string kFetchRanged = bytes({0x03, 0x02, 0x03, 0x00, 0x00, 0x00, 'g', '-', '1',
                                               100, 0, 0, 0, 0, 0, 0, 0, 50, 0, 0, 0, 0, 0, 0, 0});
// An error reply: 03 01, the length, the text.
inline const std::string kErrorVersion2 = bytes({0x03, 0x01, 30, 0, 0, 0}) + "unsupported protocol version 2";
// A LIST reply: folder "g-0" named "d", and file "g-1" "a.txt" of 5 bytes in it.
inline const std::string kListReply =
    bytes({0x03, 0x00, 0x02, 0, 0, 0}) +
    bytes({3, 0, 0, 0}) + "g-0" + bytes({0, 0, 0, 0}) + bytes({1, 0, 0, 0}) + "d" + bytes({0, 0, 0, 0, 0, 0, 0, 0}) + bytes({1}) +
    bytes({3, 0, 0, 0}) + "g-1" + bytes({3, 0, 0, 0}) + "g-0" + bytes({5, 0, 0, 0}) + "a.txt" +
    bytes({5, 0, 0, 0, 0, 0, 0, 0}) + bytes({0});
// A FETCH reply of "hello" in two frames, then the end frame.
inline const std::string kFetchReply = bytes({0x03, 0x00, 0x00, 3, 0, 0, 0}) + "hel" + bytes({0x00, 2, 0, 0, 0}) + "lo" +
                                       bytes({0x01});
// A FETCH reply that fails after the first bytes.
inline const std::string kFetchErrorFrame = bytes({0x03, 0x00, 0x00, 1, 0, 0, 0}) + "h" + bytes({0x02, 4, 0, 0, 0}) + "gone";

}  // namespace qv::testing::fp_golden
