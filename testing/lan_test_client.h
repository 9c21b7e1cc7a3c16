// A blocking HTTPS/1.1 client for tests of the LAN data server: it writes raw
// request bytes over TLS on loopback and reads replies framed by
// Content-Length. Certificates are not checked (tests pin nothing).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/transfer/file_meta.h"

namespace qv::testing {

struct HttpReply {
  int status = 0;
  std::string head;  // the whole head, CR LF CR LF included
  std::string body;
};

class TlsTestConn {
 public:
  // Connects and handshakes; nullptr when either fails.
  static std::unique_ptr<TlsTestConn> open(const std::string& ip, std::uint16_t port,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
  ~TlsTestConn();
  bool write(std::string_view bytes);
  // One reply; nothing when the server closed or stalled first.
  std::optional<HttpReply> read_reply();
  // True when the server closes the connection without sending a byte more
  // (within the timeout).
  bool closed_without_bytes();
  // "POST {target} HTTP/1.1" with Content-Length and `extra` header lines.
  bool send_request(std::string_view method, std::string_view target, std::string_view body,
                    std::string_view extra = {});

 private:
  struct Impl;
  explicit TlsTestConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A prepare body for `files` under the session, with the 32-byte key as
// base64url.
std::string prepare_body_json(const std::string& session_hex, const crypto::ByteArray<32>& eph,
                              const std::vector<transfer::FileMeta>& files);

// The file's frames [from, to) sealed under the transfer key, back to back.
crypto::Bytes seal_frames(const crypto::ByteArray<32>& transfer_key, const crypto::ByteArray<16>& session,
                          const transfer::FileMeta& meta, std::string_view content, std::size_t from, std::size_t to);

}  // namespace qv::testing
