#include "core/transfer/file_meta.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/strict_json.h"
#include "core/domain/utf8.h"
#include "core/platform/posix/unique_fd.h"
#include "core/platform/runtime/thread_name.h"
#include "core/transfer/file_meta_internal.h"
#include "core/transfer/kept_descriptions.h"
#include "core/transfer/ordered_block_pipeline.h"
#include "core/platform/posix/errno_text.h"

namespace qv::transfer {
namespace {

using crypto::Sha256Digest;

// Reads an array of exactly N numbers 0..255.
template <std::size_t N>
std::optional<crypto::ByteArray<N>> fm_byte_array(const nlohmann::json& v) {
  if (!v.is_array() || v.size() != N) return std::nullopt;
  crypto::ByteArray<N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const auto& e = v[i];
    if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<std::int64_t>() >= 0)) return std::nullopt;
    auto n = e.get<std::uint64_t>();
    if (n > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(n);
  }
  return out;
}

std::optional<std::uint64_t> fm_u64(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint32_t> fm_u32(const nlohmann::json& v) {
  auto n = fm_u64(v);
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

std::optional<FileKind> fm_kind(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  if (s == "file") return FileKind::File;
  if (s == "text") return FileKind::Text;
  return std::nullopt;
}

template <class Json, std::size_t N>
Json fm_array_json(const crypto::ByteArray<N>& a) {
  auto out = Json::array();
  for (auto b : a) out.push_back(b);
  return out;
}

// The object forms, for either JSON type (ordered for text).
template <class Json>
Json fm_meta_json(const FileMeta& meta) {
  Json j = Json::object();
  if (meta.kind == FileKind::Text) j["kind"] = "text";
  j["file_name"] = meta.file_name;
  j["size"] = meta.size;
  j["sha256"] = fm_array_json<Json>(meta.sha256);
  auto hashes = Json::array();
  for (const auto& h : meta.block_hashes) hashes.push_back(fm_array_json<Json>(h));
  j["block_hashes"] = std::move(hashes);
  j["merkle_root"] = fm_array_json<Json>(meta.merkle_root);
  j["block_size"] = meta.block_size;
  j["file_id"] = fm_array_json<Json>(meta.file_id);
  return j;
}

template <class Json>
Json fm_desc_json(const FileDesc& desc) {
  Json j = Json::object();
  j["file_id"] = desc.file_id;
  j["file_name"] = desc.file_name;
  j["size"] = desc.size;
  j["sha256"] = desc.sha256;
  j["merkle_root"] = desc.merkle_root;
  j["block_hashes"] = desc.block_hashes;
  j["block_size"] = desc.block_size;
  if (desc.kind == FileKind::Text) j["kind"] = "text";
  return j;
}

std::unexpected<QvError> fm_bad(std::string_view what, std::string_view member, std::string_view why) {
  return fail(ErrorKind::Protocol, std::string(what) + ": " + std::string(member) + ": " + std::string(why));
}

// The members of an object form in the order a missing one is reported, or the
// values of the array form in declaration order (kind first).
struct FmSlots {
  std::array<const nlohmann::json*, 8> v{};
};

// Collects members by name for an object, or positions for an array whose
// positions follow `array_order`. `missing_order` lists the required names in
// the order the first missing one is named. Index 0 of every table is "kind".
Result<FmSlots> fm_collect(const nlohmann::json& value, std::string_view what,
                           const std::array<std::string_view, 8>& names) {
  FmSlots slots;
  if (value.is_object()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = value.find(std::string(names[i]));
      if (it != value.end()) slots.v[i] = &*it;
    }
    return slots;
  }
  if (value.is_array()) {
    if (value.size() != names.size()) {
      return fail(ErrorKind::Protocol, std::string(what) + ": array form needs " + std::to_string(names.size()) +
                                           " values, got " + std::to_string(value.size()));
    }
    for (std::size_t i = 0; i < names.size(); ++i) slots.v[i] = &value[i];
    return slots;
  }
  return fail(ErrorKind::Protocol, std::string(what) + ": not an object or array");
}

}  // namespace

std::uint64_t block_count_for(std::uint64_t size, std::uint32_t block_size) {
  const std::uint64_t b = effective_block_size(block_size);
  if (size == 0) return 1;
  return size / b + (size % b != 0 ? 1 : 0);
}

std::uint64_t block_length_at(std::uint64_t size, std::uint32_t block_size, std::uint64_t index) {
  const std::uint64_t b = effective_block_size(block_size);
  if (index > size / b) return 0;
  const std::uint64_t start = index * b;
  if (start >= size) return 0;
  return std::min<std::uint64_t>(b, size - start);
}

Sha256Digest merkle_root_of(const std::vector<Sha256Digest>& hashes) {
  if (hashes.empty()) return Sha256Digest{};
  std::vector<Sha256Digest> level;
  level.reserve(hashes.size());
  crypto::Sha256 h;
  static constexpr std::uint8_t kLeaf = 0x00;
  static constexpr std::uint8_t kNode = 0x01;
  for (const auto& d : hashes) {
    h.update(crypto::ByteView(&kLeaf, 1));
    h.update(d);
    level.push_back(h.finish());
  }
  while (level.size() > 1) {
    std::size_t out = 0;
    for (std::size_t i = 0; i + 1 < level.size(); i += 2) {
      h.update(crypto::ByteView(&kNode, 1));
      h.update(level[i]);
      h.update(level[i + 1]);
      level[out++] = h.finish();
    }
    if (level.size() % 2 == 1) level[out++] = level.back();
    level.resize(out);
  }
  return level.front();
}

namespace detail_file_meta {

// What a file's name and stat said before it is opened.
struct FmStat {
  std::string file_name;
  std::uint64_t size = 0;
  struct stat st{};
};

Result<FmStat> fm_stat(const std::filesystem::path& path) {
  // "dir/name/" and "dir/name/." name "name"; a root or a path ending in ".."
  // names nothing.
  std::filesystem::path name = path.filename();
  if (name.empty() || name == ".") name = path.parent_path().filename();
  if (name.empty() || name == "." || name == "..") return fail(ErrorKind::InvalidArgument, "path has no file name");
  FmStat out;
  out.file_name = name.native();
  if (!is_valid_utf8(out.file_name)) return fail(ErrorKind::InvalidArgument, "path has no file name");

  struct stat& st = out.st;
  if (::stat(path.c_str(), &st) != 0) return fail(ErrorKind::Io, "stat: " + platform::errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(ErrorKind::InvalidArgument, "path is a directory");
  if (st.st_size == 0) return fail(ErrorKind::InvalidArgument, "empty file");
  out.size = static_cast<std::uint64_t>(st.st_size);
  return out;
}

// Reads into `out` until it is full or the file ends; the bytes read.
Result<std::size_t> fm_fill(const FileReadFn& read, int fd, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = read ? read(fd, out.data() + filled, out.size() - filled)
                           : ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::Io, "read: " + platform::errno_text(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  return filled;
}

DescribeTuning default_describe_tuning() {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  DescribeTuning t;
  t.workers = std::min<std::size_t>(cores - 1, 3);
  t.lanes = std::clamp<std::size_t>(cores / 4, 1, 2);
  t.kept = &process_kept_descriptions();
  return t;
}

struct FileDescriber::Impl {
  Impl(DescribeTuning t, std::uint32_t block_size) : tuning(std::move(t)), b(effective_block_size(block_size)) {}

  DescribeTuning tuning;
  const std::uint32_t b;
  crypto::Sha256 block;  // the lane's own block digests

  // The whole-file digest runs as the pipeline's in-order step, one block at
  // a time in file order, beside the block digests of later blocks on the
  // other workers. Each block's digest travels in the kDigestTail bytes past
  // its data, from its parallel step to the in-order one. Between files only
  // the lane touches these.
  static constexpr std::size_t kDigestTail = sizeof(Sha256Digest);
  crypto::Sha256 whole;
  std::vector<Sha256Digest> chain;
  std::unique_ptr<OrderedBlockPipeline> pipe;  // made at the first file that needs it
  std::uint64_t next_index = 0;                // the pipeline's, running on across files

  Result<FileMeta> describe(const std::filesystem::path& path) {
    auto st = fm_stat(path);
    if (!st) return fail(st.error());
    if (tuning.kept) {
      if (auto kept = tuning.kept->find(kept_key_of(st->st, b))) {
        kept->file_name = std::move(st->file_name);
        kept->file_id = crypto::random_array<kFileIdSize>();
        return std::move(*kept);
      }
    }
    platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.ok()) return fail(ErrorKind::Io, "open: " + platform::errno_text(errno));
    struct stat before{};
    const bool keepable = tuning.kept && ::fstat(file.get(), &before) == 0;
    FileMeta meta;
    meta.file_name = std::move(st->file_name);
    meta.size = st->size;
    meta.block_size = b;
    const int fd = file.get();
    const bool spread = tuning.workers > 0 && block_count_for(meta.size, b) > tuning.lane_only_blocks && pipeline();
    if (auto read = spread ? hash_spread(fd, meta) : hash_here(fd, meta); !read) return fail(read.error());
    meta.merkle_root = merkle_root_of(meta.block_hashes);
    // The random source ends the process on failure, so "csprng" never arises.
    meta.file_id = crypto::random_array<kFileIdSize>();
    struct stat after{};
    struct timespec now{};
    if (keepable && ::fstat(fd, &after) == 0 && ::clock_gettime(CLOCK_REALTIME, &now) == 0) {
      tuning.kept->keep(kept_key_of(before, b), kept_key_of(after, b),
                        static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec, meta);
    }
    return meta;
  }

  // The pipeline, made once; none when its threads cannot be started.
  bool pipeline() {
    if (pipe) return true;
    PipelineSteps steps;
    const std::uint32_t size = b;
    steps.parallel = [size](PipelineSlot& slot) -> Status {
      const Sha256Digest d = crypto::sha256_digest(slot.view());
      std::memcpy(slot.bytes.data() + size, d.data(), d.size());
      return {};
    };
    steps.serial = [this](PipelineSlot& slot) -> Status {
      whole.update(slot.view());
      Sha256Digest& d = chain.emplace_back();
      std::memcpy(d.data(), slot.bytes.data() + b, d.size());
      return {};
    };
    try {
      // Enough buffers that the in-order step never waits for the reader or
      // for a worker busy with a later block.
      pipe = std::make_unique<OrderedBlockPipeline>(
          PipelineOptions{.depth = tuning.workers + 3, .workers = tuning.workers, .buffer_size = b + kDigestTail},
          std::move(steps));
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Reads and hashes on this thread. A small file is read into a buffer of
  // its own size and one byte more (to see its end): a whole block, and
  // zeroing it, cost more than hashing a few KiB. It grows to a block when
  // the file turns out longer than its stat said.
  Status hash_here(int fd, FileMeta& meta) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(b, meta.size + 1)));
    whole.reset();
    for (;;) {
      std::size_t filled = 0;
      for (;;) {
        auto n = fm_fill(tuning.read, fd, std::span(buf).subspan(filled));
        if (!n) return fail(n.error());
        filled += *n;
        if (filled < buf.size() || buf.size() == b) break;
        buf.resize(b);
      }
      if (filled == 0) break;
      crypto::ByteView chunk(buf.data(), filled);
      block.update(chunk);
      const Sha256Digest d = block.finish();
      if (filled < b && meta.block_hashes.empty()) {
        // The only block: its digest is the file's.
        meta.block_hashes.push_back(d);
        meta.sha256 = d;
        return {};
      }
      whole.update(chunk);
      meta.block_hashes.push_back(d);
      if (filled < b) break;
    }
    meta.sha256 = whole.finish();
    return {};
  }

  // Reads on this thread into the pipeline's buffers; the workers hash.
  Status hash_spread(int fd, FileMeta& meta) {
    whole.reset();
    chain.clear();
    Status read;
    for (;;) {
      PipelineSlot* slot = pipe->acquire_blocking();
      auto n = fm_fill(tuning.read, fd, slot->bytes.first(b));
      if (!n || *n == 0) {
        pipe->release(slot);
        if (!n) read = fail(n.error());
        break;
      }
      slot->index = next_index++;
      slot->length = *n;
      pipe->submit(slot);
      if (*n < b) break;
    }
    // The blocks already handed over are hashed even after a failed read, so
    // the next file starts on an idle pipeline.
    if (auto done = pipe->finish_blocking(); !done) return done;
    if (!read) return read;
    meta.block_hashes = std::move(chain);
    chain = {};
    meta.sha256 = whole.finish();
    return {};
  }
};

FileDescriber::FileDescriber(DescribeTuning tuning, std::uint32_t block_size)
    : impl_(std::make_unique<Impl>(std::move(tuning), block_size)) {}

FileDescriber::~FileDescriber() = default;

Result<FileMeta> FileDescriber::describe(const std::filesystem::path& path) { return impl_->describe(path); }

Result<std::vector<FileMeta>> file_metas_of(const std::vector<std::filesystem::path>& paths,
                                            std::uint32_t block_size, const DescribeTuning& tuning) {
  const std::size_t n = paths.size();
  std::vector<Result<FileMeta>> got(n);
  // Each lane takes the next path in order, so when one fails every earlier
  // path has been taken and is described to its end: the error given is the
  // first failing path's, as if they ran one after another.
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{n};
  auto lane = [&] {
    FileDescriber describer(tuning, block_size);
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= n || i > first_failed.load()) return;
      got[i] = describer.describe(paths[i]);
      if (got[i]) continue;
      std::size_t seen = first_failed.load();
      while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
      }
    }
  };
  std::vector<std::thread> others;
  for (std::size_t k = 1; k < std::min(tuning.lanes, n); ++k) {
    try {
      others.emplace_back([&lane] {
        set_current_thread_name("qv-describe");
        lane();
      });
    } catch (const std::system_error&) {
      break;  // fewer lanes, the same result
    }
  }
  lane();
  for (auto& t : others) t.join();
  if (const std::size_t f = first_failed.load(); f < n) return fail(got[f].error());
  std::vector<FileMeta> out;
  out.reserve(n);
  for (auto& m : got) out.push_back(std::move(*m));
  return out;
}

}  // namespace detail_file_meta

Result<FileMeta> file_meta_of(const std::filesystem::path& path, std::uint32_t block_size) {
  return detail_file_meta::FileDescriber(detail_file_meta::default_describe_tuning(), block_size).describe(path);
}

Result<std::vector<FileMeta>> file_metas_of(const std::vector<std::filesystem::path>& paths,
                                            std::uint32_t block_size) {
  return detail_file_meta::file_metas_of(paths, block_size, detail_file_meta::default_describe_tuning());
}

std::expected<FileMeta, std::string> file_desc_to_meta(const FileDesc& desc) {
  FileMeta meta;
  if (!crypto::hex_decode_into(desc.file_id, meta.file_id)) return std::unexpected<std::string>("bad-file-id");
  if (!crypto::hex_decode_into(desc.sha256, meta.sha256)) return std::unexpected<std::string>("bad-sha256");
  if (!crypto::hex_decode_into(desc.merkle_root, meta.merkle_root)) return std::unexpected<std::string>("bad-merkle");
  meta.block_hashes.resize(desc.block_hashes.size());
  for (std::size_t i = 0; i < desc.block_hashes.size(); ++i) {
    if (!crypto::hex_decode_into(desc.block_hashes[i], meta.block_hashes[i])) {
      return std::unexpected<std::string>("bad-block-hash");
    }
  }
  meta.kind = desc.kind;
  meta.file_name = desc.file_name;
  meta.size = desc.size;
  meta.block_size = desc.block_size;
  return meta;
}

FileDesc file_meta_to_desc(const FileMeta& meta) {
  FileDesc d;
  d.file_id = crypto::hex_lower(meta.file_id);
  d.file_name = meta.file_name;
  d.size = meta.size;
  d.sha256 = crypto::hex_lower(meta.sha256);
  d.merkle_root = crypto::hex_lower(meta.merkle_root);
  d.block_hashes.reserve(meta.block_hashes.size());
  for (const auto& h : meta.block_hashes) d.block_hashes.push_back(crypto::hex_lower(h));
  d.block_size = meta.block_size;
  d.kind = meta.kind;
  return d;
}

nlohmann::json file_meta_to_json(const FileMeta& meta) { return fm_meta_json<nlohmann::json>(meta); }

std::string file_meta_to_json_text(const FileMeta& meta) {
  // ordered_json keeps the members in the order written.
  return fm_meta_json<nlohmann::ordered_json>(meta).dump(-1, ' ', false,
                                                        nlohmann::ordered_json::error_handler_t::replace);
}

Result<FileMeta> file_meta_from_json(const nlohmann::json& value) {
  static constexpr std::string_view kWhat = "file meta";
  // Declaration order; a missing member is named in this order too (kind aside).
  static constexpr std::array<std::string_view, 8> kNames = {
      "kind", "file_name", "size", "sha256", "block_hashes", "merkle_root", "block_size", "file_id"};
  auto slots = fm_collect(value, kWhat, kNames);
  if (!slots) return fail(slots.error());
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (slots->v[i] == nullptr) return fail(ErrorKind::Protocol, "file meta: missing member " + std::string(kNames[i]));
  }
  FileMeta m;
  if (const auto* k = slots->v[0]; k != nullptr && !(value.is_array() && k->is_null())) {
    auto kind = fm_kind(*k);
    if (!kind) return fm_bad(kWhat, "kind", "expected \"file\" or \"text\"");
    m.kind = *kind;
  }
  const auto& name = *slots->v[1];
  if (!name.is_string()) return fm_bad(kWhat, "file_name", "expected a string");
  m.file_name = name.get<std::string>();
  auto size = fm_u64(*slots->v[2]);
  if (!size) return fm_bad(kWhat, "size", "expected an unsigned 64-bit number");
  m.size = *size;
  auto sha = fm_byte_array<32>(*slots->v[3]);
  if (!sha) return fm_bad(kWhat, "sha256", "expected 32 numbers 0 to 255");
  m.sha256 = *sha;
  const auto& hashes = *slots->v[4];
  if (!hashes.is_array()) return fm_bad(kWhat, "block_hashes", "expected an array");
  m.block_hashes.reserve(hashes.size());
  for (const auto& h : hashes) {
    auto d = fm_byte_array<32>(h);
    if (!d) return fm_bad(kWhat, "block_hashes", "expected arrays of 32 numbers 0 to 255");
    m.block_hashes.push_back(*d);
  }
  auto root = fm_byte_array<32>(*slots->v[5]);
  if (!root) return fm_bad(kWhat, "merkle_root", "expected 32 numbers 0 to 255");
  m.merkle_root = *root;
  auto bs = fm_u32(*slots->v[6]);
  if (!bs) return fm_bad(kWhat, "block_size", "expected an unsigned 32-bit number");
  m.block_size = *bs;
  auto id = fm_byte_array<16>(*slots->v[7]);
  if (!id) return fm_bad(kWhat, "file_id", "expected 16 numbers 0 to 255");
  m.file_id = *id;
  return m;
}

Result<FileMeta> file_meta_from_json_text(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return fail(ErrorKind::Protocol, "file meta: " + doc.error());
  return file_meta_from_json(*doc);
}

nlohmann::json file_desc_to_json(const FileDesc& desc) { return fm_desc_json<nlohmann::json>(desc); }

std::string file_desc_to_json_text(const FileDesc& desc) {
  return fm_desc_json<nlohmann::ordered_json>(desc).dump(-1, ' ', false,
                                                         nlohmann::ordered_json::error_handler_t::replace);
}

Result<FileDesc> file_desc_from_json(const nlohmann::json& value) {
  static constexpr std::string_view kWhat = "file desc";
  // Array form: declaration order with kind last; index 0 of kNames is kind.
  static constexpr std::array<std::string_view, 8> kNames = {
      "kind", "file_id", "file_name", "size", "sha256", "merkle_root", "block_hashes", "block_size"};
  FmSlots slots;
  if (value.is_array()) {
    if (value.size() != 8) {
      return fail(ErrorKind::Protocol, "file desc: array form needs 8 values, got " + std::to_string(value.size()));
    }
    for (std::size_t i = 1; i < 8; ++i) slots.v[i] = &value[i - 1];
    slots.v[0] = &value[7];
  } else {
    auto got = fm_collect(value, kWhat, kNames);
    if (!got) return fail(got.error());
    slots = *got;
  }
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (slots.v[i] == nullptr) return fail(ErrorKind::Protocol, "file desc: missing member " + std::string(kNames[i]));
  }
  FileDesc d;
  if (const auto* k = slots.v[0]; k != nullptr && !(value.is_array() && k->is_null())) {
    auto kind = fm_kind(*k);
    if (!kind) return fm_bad(kWhat, "kind", "expected \"file\" or \"text\"");
    d.kind = *kind;
  }
  auto str = [&](std::size_t i, std::string& out) -> Status {
    if (!slots.v[i]->is_string()) return fm_bad(kWhat, kNames[i], "expected a string");
    out = slots.v[i]->get<std::string>();
    return {};
  };
  if (auto s = str(1, d.file_id); !s) return fail(s.error());
  if (auto s = str(2, d.file_name); !s) return fail(s.error());
  auto size = fm_u64(*slots.v[3]);
  if (!size) return fm_bad(kWhat, "size", "expected an unsigned 64-bit number");
  d.size = *size;
  if (auto s = str(4, d.sha256); !s) return fail(s.error());
  if (auto s = str(5, d.merkle_root); !s) return fail(s.error());
  const auto& hashes = *slots.v[6];
  if (!hashes.is_array()) return fm_bad(kWhat, "block_hashes", "expected an array of strings");
  d.block_hashes.reserve(hashes.size());
  for (const auto& h : hashes) {
    if (!h.is_string()) return fm_bad(kWhat, "block_hashes", "expected an array of strings");
    d.block_hashes.push_back(h.get<std::string>());
  }
  auto bs = fm_u32(*slots.v[7]);
  if (!bs) return fm_bad(kWhat, "block_size", "expected an unsigned 32-bit number");
  d.block_size = *bs;
  return d;
}

Result<std::vector<FileDesc>> file_descs_from_json(const nlohmann::json& value) {
  if (!value.is_array()) return fail(ErrorKind::Protocol, "files: expected an array");
  std::vector<FileDesc> out;
  out.reserve(value.size());
  for (const auto& e : value) {
    auto d = file_desc_from_json(e);
    if (!d) return fail(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace qv::transfer
