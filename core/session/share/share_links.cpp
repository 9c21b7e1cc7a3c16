/*
 * Publishes local files as an encrypted share and withdraws it again. A create checks the paths,
 * draws the secrets, registers the share with the server, uploads one sealed blob per file and
 * completes the share. The position of a file in the entry list ties together its blob size, file
 * key and upload path, so that order must not change on the way. The share store is changed last,
 * after the server has accepted the whole exchange. Both operations return at the first error.
 */
#include "core/session/share/share_links.h"

#include <filesystem>
#include <map>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/request_contract.h"
#include "core/domain/utf8.h"
#include "core/platform/posix/posix_file_access.h"
#include "core/services/groups/group_store.h"
#include "core/services/groups/share_store_writer.h"
#include "core/services/sessions/download_dir/file_names.h"
#include "core/services/share/share_blob_stream.h"
#include "core/services/share/share_format.h"
#include "core/session/core_session.h"
#include "core/session/server_api_access.h"
#include "core/wires/server_api/api_base_url.h"
#include "core/wires/server_api/api_paths.h"
#include "core/wires/server_api/signed_body.h"

namespace qv::share {
namespace share_links_detail {

QvError invalid(std::string text) { return QvError(ErrorKind::InvalidArgument, std::move(text)); }
QvError io(std::string text) { return QvError(ErrorKind::Io, std::move(text)); }

// The files as the share will carry them; each parent folder listed once.
Result<std::vector<ShareFileEntry>> share_entries(const std::vector<std::string>& paths) {
  if (paths.empty()) return std::unexpected(invalid("a share needs at least one file"));
  // The count is checked before any folder is listed, so an oversized request costs no disk
  // access.
  if (paths.size() > kMaxShareFiles)
    return std::unexpected(invalid(fmt::format("a share carries at most {} files, got {}", kMaxShareFiles, paths.size())));
  // Folder listings by parent path: 64 files of one folder cost one directory scan, not 64.
  std::map<std::string, std::map<std::string, std::uint64_t>> listings;
  std::vector<ShareFileEntry> out;
  for (const auto& path : paths) {
    const std::filesystem::path p(path);
    const std::string last = p.filename().string();
    auto name = last.empty() || !is_valid_utf8(last) ? std::nullopt : sessions::sanitize_file_name(last);
    // A name is refused rather than altered: sanitizing must leave it exactly as it was. A path
    // ending in a slash has an empty last part and is refused here too.
    if (!name || *name != last) return std::unexpected(invalid("unshareable file name"));
    const std::string parent = p.parent_path().string();
    auto listed = listings.find(parent);
    if (listed == listings.end()) {
      std::map<std::string, std::uint64_t> files;
      std::error_code ec;
      const std::filesystem::path dir = parent.empty() ? std::filesystem::path(".") : std::filesystem::path(parent);
      std::filesystem::directory_iterator it(dir, ec);
      // A missing folder is no error at this point. It leaves an empty listing, so the lookup
      // below reports the file by name as unreadable.
      if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(io("list the shared folder: " + ec.message()));
      for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        if (it->is_directory(ec2)) continue;
        const auto size = it->file_size(ec2);
        // The key joins the caller's parent with the entry's name instead of using it->path(). A
        // bare "five.txt" is listed through ".", which would give "./five.txt" and miss the
        // lookup. Folders and entries whose size cannot be read stay out of the listing and end as
        // "cannot read".
        if (!ec2) files[(p.parent_path() / it->path().filename()).string()] = size;
      }
      if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(io("list the shared folder: " + ec.message()));
      listed = listings.emplace(parent, std::move(files)).first;
    }
    const auto found = listed->second.find(path);
    if (found == listed->second.end()) return std::unexpected(io("cannot read " + *name));
    if (found->second == 0) return std::unexpected(invalid("cannot share an empty file: " + *name));
    out.push_back({path, *name, found->second, share_chunks_of(found->second)});
  }
  return out;
}

// Signs a request whose body is known by its digest, so the signature covers method, path, time
// and content together. The signature text is left in sig_out, a string the caller owns and keeps
// until the request is done.
HeaderSignature header_sig(const session::ServerRequestIdentity& who, std::string_view method, std::string_view path,
                           std::int64_t ts, std::string_view digest, std::string& sig_out) {
  const std::string contract = request_contract_with_body(who.account_id, method, path, ts, digest);
  sig_out = crypto::ed25519_sign_b64(crypto::as_bytes(contract), who.signing_seed.key());
  return HeaderSignature{who.device_id, ts, sig_out};
}

}  // namespace share_links_detail

using namespace share_links_detail;

// Identity, API client and base URL are settled before any file is looked at, so a device that
// cannot reach the server fails without touching the disk listing.
Result<ShareCreated> share_create_core(session::CoreSession& core, const std::vector<std::string>& paths) {
  auto api = session::build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto who = session::server_request_identity(core);
  if (!who) return std::unexpected(std::move(who.error()));
  auto base = wires::signal_url_to_api_base(
      core.signal_url_slot().with([](const std::optional<std::string>& u) { return u; }));
  if (!base) return std::unexpected(std::move(base.error()));
  // The listener is copied out of its slot once. The copy keeps it alive for the whole upload, and
  // a listener set later is first used by the next share.
  const auto listener =
      core.group_stores().share_listener.with([](const std::shared_ptr<ShareListener>& l) { return l; });

  auto entries = share_entries(paths);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // One draw of 48 bytes is split: bytes 0 to 15 are the salt, bytes 16 to 47 the content key. The
  // salt is a view into the draw, which must therefore outlive it.
  const auto drawn = crypto::random_secret(48);
  const auto salt = drawn.view().first(16);
  const auto content_key = crypto::SecretBytes::copy_of(drawn.view().subspan(16, 32));
  const std::string code = draw_from_alphabet(kBase58Alphabet, kShareCodeLength);
  const std::string password = draw_from_alphabet(kSharePasswordAlphabet, kSharePasswordLength);
  if (auto ok = check_share_password(password); !ok) return std::unexpected(std::move(ok.error()));
  // The password and salt yield two things: a verifier, which goes to the server, and a wrap key,
  // which encrypts the content key. The password itself is not put in the request body; it goes
  // back to the caller.
  const auto keys = derive_password_keys(password, salt);
  const auto now_secs = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  nlohmann::json sizes = nlohmann::json::array();
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    // Sizes and the progress total count sealed bytes, not file bytes. Sealing adds 16 bytes per
    // chunk of up to 1 MiB: a 5-byte file becomes 21, and a file of 1 MiB plus one byte takes two
    // chunks and becomes 1,048,609.
    sizes.push_back(share_blob_size_of(e.size));
    total += share_blob_size_of(e.size);
  }
  // File names travel inside the sealed manifest and the content key travels wrapped; the blob
  // sizes are sent in the clear.
  nlohmann::json body = {{"salt", crypto::base64_encode(salt)},
                         {"verifier", keys.verifier_b64},
                         {"wrapped_k", wrap_content_key(keys.wrap_key.key(), content_key.key())},
                         {"sealed_manifest", seal_share_manifest(content_key.key(), share_manifest(*entries, now_secs))},
                         {"blob_sizes", std::move(sizes)},
                         {"chunk_size", kShareSealedChunkBytes}};
  const wires::BodySigner signer{who->account_id, who->device_id, who->signing_seed.key()};
  auto created = (*api)->api_create_share(
      wires::sign_request_body(std::move(body), signer, "POST", wires::shares_path(), now_secs));
  if (!created) return std::unexpected(wires::server_error_to_core_error(created.error()));
  const std::string share_id = created->share_id.empty() ? code : created->share_id;
  // The server gives seconds and the store keeps milliseconds, so 1,700,000,000 becomes
  // 1,700,000,000,000. Without a positive expiry the default lifetime is counted from now_secs.
  const std::uint64_t expires_ms =
      created->expires_at > 0 ? static_cast<std::uint64_t>(created->expires_at) * 1000
                              : static_cast<std::uint64_t>(now_secs) * 1000 + kShareDefaultLifetimeMs;

  const platform::PosixFileAccess files;
  if (listener) listener->on_upload_progress(share_id, 0, total);
  std::uint64_t sent = 0;
  for (std::size_t i = 0; i < entries->size(); ++i) {
    const auto file_key = share_file_key(content_key.key(), i);
    ShareChunkSealer sealer(files, (*entries)[i], file_key.key());
    // A first pass over the file, needed because the signed header carries the digest and goes out
    // before the body. The upload below reads the file again, and must produce the same sealed
    // bytes.
    auto digest = share_blob_digest(sealer);
    if (!digest) return std::unexpected(std::move(digest.error()));
    const std::string path = wires::share_blob_path(share_id, i);
    // Taken anew for each blob, since earlier uploads may have run for a long time since the share
    // was created.
    const std::int64_t ts = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
    std::string sig;
    ShareBlobStream stream(sealer, *digest);
    // The stream's own failure, which explains the aborted request better
    // than the transport's text does.
    std::optional<QvError> read_error;
    // The bytes of the finished blobs. It stays fixed while this blob streams, so progress inside
    // it is this base plus what the stream has produced.
    const std::uint64_t before = sent;
    const std::uint64_t blob_size = share_blob_size_of((*entries)[i].size);
    platform::HttpBodyStream body{blob_size, [&](std::span<char> into) -> std::optional<std::size_t> {
                                    const std::uint64_t chunks = stream.chunks_sealed();
                                    auto n = stream.read(into);
                                    if (!n) {
                                      read_error = std::move(n.error());
                                      return std::nullopt;
                                    }
                                    // One sealed chunk can be handed out over several reads.
                                    // Comparing the count before and after the read limits reports
                                    // to the reads that sealed a new chunk; otherwise a multiple
                                    // of kShareProgressChunks would be reported again on each of
                                    // them.
                                    if (listener && stream.chunks_sealed() != chunks &&
                                        stream.chunks_sealed() % kShareProgressChunks == 0) {
                                      listener->on_upload_progress(share_id, before + stream.produced(), total);
                                    }
                                    return *n;
                                  },
                                  [&stream] {
                                    // Lets the same body be sent again from its first byte.
                                    stream.restart();
                                    return true;
                                  }};
    auto put = (*api)->api_put_share_blob(share_id, i, header_sig(*who, "PUT", path, ts, digest->blob_sha256_hex, sig),
                                          std::move(body));
    // Looked at before the answer, so a file that fails to read is reported as such even though
    // the request failed as well.
    if (read_error) return std::unexpected(std::move(*read_error));
    if (!put) return std::unexpected(wires::server_error_to_core_error(put.error()));
    sent += blob_size;
    if (listener) listener->on_upload_progress(share_id, sent, total);
  }
  // Completion follows the last blob and is signed over an empty object with its own time.
  const std::int64_t ts = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  auto completed = (*api)->api_complete_share(
      share_id, wires::sign_request_body(nlohmann::json::object(), signer, "POST", wires::share_complete_path(share_id), ts));
  if (!completed) return std::unexpected(wires::server_error_to_core_error(completed.error()));

  ShareCreated out{share_link(*base, share_id), password, share_id, {}, {}, expires_ms};
  for (const auto& e : *entries) {
    out.names.push_back(e.name);
    out.sizes.push_back(e.size);
  }
  const std::uint64_t now_ms = core.clock().unix_ms();
  auto saved = core.group_stores().shares.with([&](groups::ShareStore& s) -> Status {
    // Expired entries are dropped on each create, whether revoked or not. An expiry equal to now
    // counts as expired, and a revoked share that has not expired stays listed.
    std::erase_if(s.shares, [&](const groups::ShareInfo& i) { return i.share_id == share_id || i.expires_ms <= now_ms; });
    s.shares.push_back({share_id, out.names, out.sizes, expires_ms, false});
    return groups::save_share_store(core.data_dir(), s);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return out;
}

// The server is asked first; if it refuses, the local entry keeps its state and the error is
// returned.
Status share_revoke_core(session::CoreSession& core, std::string_view share_id) {
  auto api = session::build_api_http_client(core);
  if (!api) return std::unexpected(std::move(api.error()));
  auto who = session::server_request_identity(core);
  if (!who) return std::unexpected(std::move(who.error()));
  const std::int64_t ts = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  // A DELETE has no body, so this signature covers method, path and time without a digest.
  const std::string sig = sign_server_request(who->account_id, who->signing_seed.key(), "DELETE",
                                              wires::share_path(share_id), ts);
  auto deleted = (*api)->api_delete_share(share_id, HeaderSignature{who->device_id, ts, sig});
  if (!deleted) return std::unexpected(wires::server_error_to_core_error(deleted.error()));
  return core.group_stores().shares.with([&](groups::ShareStore& s) -> Status {
    for (auto& i : s.shares) {
      // An id that is not in the list changes no entry. The store is still saved, and the result
      // is that of the save.
      if (i.share_id != share_id) continue;
      i.revoked = true;
      break;
    }
    return groups::save_share_store(core.data_dir(), s);
  });
}

}  // namespace qv::share
