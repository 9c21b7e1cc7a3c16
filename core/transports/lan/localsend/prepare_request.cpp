/*
 * Turns a session id, its public key and a list of files into the JSON text of a prepare request,
 * reporting JSON exceptions as Internal errors.
 */
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/transfer/file_meta.h"
#include "core/transports/lan/localsend/prepare_request_internal.h"

namespace qv::lan {

Result<std::string> encode_prepare_upload_body(const ports::SessionId& session, const ports::SessionPubKey& pub,
                                               const std::vector<transfer::FileMeta>& files) {
  try {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& f : files) list.push_back(transfer::file_desc_to_json(transfer::file_meta_to_desc(f)));
    // Plain json sorts its keys, so the text has files first, whatever the order here.
    nlohmann::json body = {{"session_id", crypto::hex_lower(session)},
                           {"session_pub_key", crypto::base64url_encode(pub)},
                           {"files", std::move(list)}};
    // Must stay inside the try: dump is what throws on invalid UTF-8.
    return body.dump();
  } catch (const nlohmann::json::exception& e) {
    // A file name that is not UTF-8 cannot be written as JSON.
    return fail(ErrorKind::Internal, e.what());
  }
}

}  // namespace qv::lan
