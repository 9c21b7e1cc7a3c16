/*
 * Writes the compact JSON body of a prepare request that has no files; a list with files gets an
 * Internal error before any JSON is built.
 */
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/transports/lan/localsend/prepare_body_internal.h"

namespace qv::lan {

Result<std::string> encode_prepare_upload_body(const ports::SessionId& session, const ports::SessionPubKey& pub,
                                               const std::vector<transfer::FileMeta>& files) {
  // The file descriptions come with the transfer area's FileMeta.
  if (!files.empty()) return fail(ErrorKind::Internal, "file descriptions are not available in this build");
  // ordered_json keeps insertion order, so the text starts with session_id and ends with files.
  nlohmann::ordered_json body;
  body["session_id"] = crypto::hex_lower(session);
  body["session_pub_key"] = crypto::base64url_encode(pub);
  body["files"] = nlohmann::ordered_json::array();
  return body.dump();
}

}  // namespace qv::lan
