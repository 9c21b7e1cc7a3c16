// self_cert.bin: this device's own certificate, kept beside the key store so
// the core open can rebuild the IdentityState (layout in identity_file_format.h).
// Every call blocks on disk I/O: call from a plain thread or the blocking pool.
#pragma once

#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"

namespace qv::identity::files {

// The file's bytes for `cert`. Internal "self-cert body too large" for a body
// of 2^32 bytes or more.
Result<crypto::Bytes> encode_self_cert_file(const SignedCertBody& cert);

// The certificate in `bytes`, checking the frame only (the body is not
// decoded). Internal "self-cert file malformed (header)" when shorter than 74
// bytes or not starting "QVIC" 01 00; "self-cert file malformed (length)"
// when the size is not the body length plus 74.
Result<SignedCertBody> parse_self_cert_file(crypto::ByteView bytes);

// Replaces data_dir/self_cert.bin with `cert` (temporary file, flush, rename,
// folder flush). Errors: Internal "self-cert body too large"; Io
// "create self-cert tmp: {}", "write self-cert: {}", "fsync self-cert: {}",
// "rename self-cert: {}". The old file stays whole until the rename; a failed
// folder flush after it is only logged, since the new certificate is then in
// place and the caller swaps it into memory.
Status save_self_cert_file(const std::filesystem::path& data_dir, const SignedCertBody& cert);

}  // namespace qv::identity::files
