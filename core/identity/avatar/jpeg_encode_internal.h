// The avatar's JPEG encoder: baseline JFIF, the standard quantization tables
// scaled by the quality, the standard Huffman tables, and every colour
// component at full resolution (no chroma subsampling).
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/avatar/raster_internal.h"

namespace qv::identity {

// Encodes an RGB raster (3 channels, at least 1 x 1) at `quality` (1..100).
// Errors: InvalidArgument with libjpeg's description. Pure; safe from any thread.
Result<crypto::Bytes> encode_baseline_jpeg(const Raster& rgb, int quality);

}  // namespace qv::identity
