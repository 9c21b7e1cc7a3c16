// The receive side of one session whose prepare and frames arrive on the
// session's own channel (a WebRTC data channel). In-band it keeps partial
// files in a staging folder itself; out-of-band it forwards every operation
// to the LAN data server serving the same session, so one file can continue
// on any carrier.
//
// Shared by the session's tasks through a shared_ptr; every operation is
// thread-safe and blocks on file I/O (run it off the network workers). Lock
// order: the file table, then the token table; only prepare takes both.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/domain/crypto/secret_bytes.h"
#include "core/ports/transports/upload_tables.h"
#include "core/transfer/partial_file.h"
#include "core/transfer/prepare_body.h"

namespace qv::transfer {

class InbandEngine {
 public:
  // In-band: partial files "{session hex}.{file id}.part" in `staging`.
  static std::shared_ptr<InbandEngine> in_band(std::filesystem::path staging, const SessionIdBytes& session,
                                               crypto::SecretBytes transfer_key);
  // Out-of-band: every call goes to `server` under `server_session`.
  static std::shared_ptr<InbandEngine> out_of_band(std::shared_ptr<ports::UploadTables> server,
                                                   const SessionIdBytes& server_session);

  // File id text (as sent, lower-cased) → upload token, or the code of the
  // first refusal: a prepare-limit text, "bad-session-pub-key",
  // "prepare: too many files in this session", "bad-file-id",
  // "bad-block-hash", "bad-merkle", "merkle-mismatch", "bad-sha256",
  // "bad-size", "engine", or the data server's error in its debug form.
  std::expected<std::map<std::string, std::string>, std::string> validate_prepare(const PrepareUploadBody& body);
  // Commits a body of frames at a sealed offset. "unknown file {}",
  // "bad-token" (not the file's upload token), "non-boundary-offset {}", "truncated-frame-header", "truncated-frame-body",
  // a verification message or an error's display text.
  std::expected<void, std::string> ingest_sealed_frames(const FileId& file, std::string_view token,
                                                        std::uint64_t offset, crypto::ByteView body);
  std::optional<CommittedOffsets> engine_committed_offsets(const FileId& file);
  // The finished partial file's path; "unknown file {}" or the finalisation's
  // error in its debug form.
  std::expected<std::filesystem::path, std::string> engine_finalize(const FileId& file);
  // Whether streamed bodies are taken: always (in-band, each whole frame of
  // a stream comes back through ingest_sealed_frames).
  bool offers_streams() const { return server_ != nullptr || inband_.has_value(); }
  // Forwarded to the data server. In-band: the file's block size once the
  // token and the offset (a committed boundary) check out, the file's
  // running digest armed over what it holds; "unknown file {}", "bad-token",
  // "non-boundary-offset {}", "stream-arm" (the committed prefix could not
  // be read back).
  std::expected<std::uint32_t, std::string> engine_stream(const FileId& file, std::string_view token,
                                                          std::uint64_t offset);
  // The stream engine_stream admitted has ended: forwarded to the data
  // server, which holds the file against a second stream until then; in-band
  // nothing holds it.
  void engine_stream_end(const FileId& file);
  // Whether the session's files are the data server's (out-of-band), so a
  // block of them may come over the server's own carrier too.
  bool forwards_to_data_server() const { return server_ != nullptr; }

 private:
  InbandEngine() = default;

  struct InbandState {
    std::filesystem::path staging;
    SessionIdBytes session{};
    crypto::SecretBytes key;
  };
  std::optional<InbandState> inband_;
  std::shared_ptr<ports::UploadTables> server_;
  SessionIdBytes server_session_{};
  std::mutex files_mutex_;  // the file table lock
  std::map<std::string, PartialFile> files_;
  std::mutex tokens_mutex_;  // the token table lock
  std::map<std::string, std::string> tokens_;
};

}  // namespace qv::transfer
