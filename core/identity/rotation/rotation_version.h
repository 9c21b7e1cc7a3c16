// The version a rotation carries (its new roster version): its byte form,
// which the link's signature and each sealed entry's associated data cover,
// and the last-writer-wins test that orders rotations. Pure; thread-safe.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

// The version bytes (rotation_format.h): a CBOR map of ts, rev, value and
// writer. Infallible; the writer is written as held.
crypto::Bytes rotation_version_bytes(const RosterVersion& version);

// True when `a` strictly wins over `b`: greater rev, else greater ts, else the
// bytewise greater writer (a proper prefix sorts first). `value` takes no
// part, so two versions that differ only in it never win over each other.
bool lww_prefer(const RosterVersion& a, const RosterVersion& b);

}  // namespace qv::identity
