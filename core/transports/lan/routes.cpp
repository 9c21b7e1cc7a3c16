/*
 * Answers the requests of the LAN server: a path and method pick a route, and prepare and upload
 * do their work on the shared ServerState. A prepare checks the session, asks the sink if there is
 * one, opens a partial file per new entry and enters them all in one step, handing out a token for
 * each. An upload proves itself with that token, commits its frames into the claimed file and
 * finalises it once the last block is in. Tables are touched only under the server lock, which is
 * released for disk work, so whatever was checked before is checked again afterwards. Events are
 * collected along the way and delivered under the session's delivery lock.
 */
#include "core/transports/lan/routes.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/strict_json.h"
#include "core/transfer/prepare_limits.h"
#include "core/transports/lan/data_plane_bounds.h"
#include "core/transports/lan/server_state_internal.h"

namespace qv::lan {
namespace {

LanResponse rt_json_response(std::string text) { return {crypto::Bytes(text.begin(), text.end()), 200}; }

struct RtValidFile {
  transfer::FileDesc desc;
  transfer::FileMeta meta;
};

// The checks of one file before anything is created; the code of the first
// failure and its status.
std::optional<std::pair<std::uint16_t, std::string>> rt_validate(const transfer::FileDesc& d, transfer::FileMeta& out) {
  using R = std::pair<std::uint16_t, std::string>;
  if (!crypto::hex_decode_into(d.file_id, out.file_id)) return R{400, "bad-file-id"};
  out.block_hashes.resize(d.block_hashes.size());
  for (std::size_t i = 0; i < d.block_hashes.size(); ++i) {
    if (!crypto::hex_decode_into(d.block_hashes[i], out.block_hashes[i])) return R{400, "bad-block-hash"};
  }
  if (!crypto::hex_decode_into(d.merkle_root, out.merkle_root)) return R{400, "bad-merkle"};
  // Needs both the hashes and the root decoded, so a malformed hash is reported ahead of a
  // mismatch.
  if (transfer::merkle_root_of(out.block_hashes) != out.merkle_root) return R{400, "merkle-mismatch"};
  if (d.block_size > kMaxBlockSize) return R{400, "block-size"};
  // The blocks must cover the announced size and nothing more; an empty hash
  // list is left to the partial-file open, which refuses it ("engine").
  if (!d.block_hashes.empty() && !transfer::block_count_matches_size(d.size, d.block_size, d.block_hashes.size())) {
    return R{400, "bad-size"};
  }
  if (!crypto::hex_decode_into(d.sha256, out.sha256)) return R{400, "bad-sha256"};
  out.kind = d.kind;
  out.file_name = d.file_name;
  out.size = d.size;
  out.block_size = d.block_size;
  return std::nullopt;
}

enum class RtRoute : std::uint8_t { Info, Prepare, Upload, NotFound };

// The info path matches with any method, the other two only with POST. The rest of the path is
// compared whole, so "/upload/" is not found.
RtRoute rt_route_of(const LanRequest& req) {
  const std::string_view path = req.path;
  if (path.starts_with(kApiBase) && path.substr(kApiBase.size()) == "/info") return RtRoute::Info;
  if (req.method != "POST" || !path.starts_with(kApiBase)) return RtRoute::NotFound;
  const auto route = path.substr(kApiBase.size());
  if (route == "/prepare-upload") return RtRoute::Prepare;
  if (route == "/upload") return RtRoute::Upload;
  return RtRoute::NotFound;
}

// An upload's session, file and token, checked under the server lock; the
// file's entry when all three hold.
std::expected<const UploadFile*, LanResponse> rt_upload_gate(ServerTables& t, const std::string& session_text,
                                                             const std::string& file_text, const std::string& token) {
  auto s = t.sessions.find(session_text);
  if (s == t.sessions.end()) return std::unexpected(error_response(403, "unknown-session"));
  auto f = s->second.files.find(file_text);
  if (f == s->second.files.end()) return std::unexpected(error_response(403, "unknown-file"));
  if (!crypto::equal_ct(crypto::as_bytes(token), crypto::as_bytes(f->second.token))) {
    return std::unexpected(error_response(403, "invalid-token"));
  }
  // Points into the session's map, so it may be used only while the server lock is held;
  // upload_http copies what it needs before letting go.
  return &f->second;
}

}  // namespace

LanResponse route_lan_request(const LanRequest& req, ServerState& state) {
  switch (rt_route_of(req)) {
    case RtRoute::Info:
      return error_response(403, "info-disabled");
    case RtRoute::Prepare:
      return state.prepare_http(req);
    case RtRoute::Upload:
      return state.upload_http(req);
    case RtRoute::NotFound:
      break;
  }
  return error_response(404, "not-found");
}

// Works from path and query alone, before a body exists. A prepare never counts, since it names
// its session in the body.
bool head_proves_session(const LanRequest& req, ServerState& state) {
  if (rt_route_of(req) != RtRoute::Upload) return false;
  const std::string text = query_param(req, "sessionId");
  const std::string ftext = query_param(req, "fileId");
  const std::string token = query_param(req, "token");
  return state.tables().with([&](ServerTables& t) { return rt_upload_gate(t, text, ftext, token).has_value(); });
}

// An empty result means the body should be read. Passing here does not replace the checks of
// prepare_http and upload_http, as the session can end while the body arrives.
std::optional<LanResponse> refuse_before_body(const LanRequest& req, ServerState& state) {
  switch (rt_route_of(req)) {
    case RtRoute::Info:
      return error_response(403, "info-disabled");
    case RtRoute::NotFound:
      return error_response(404, "not-found");
    case RtRoute::Prepare:
      // The session is named in the body; only a server that keys no session
      // at all refuses every prepare as it would after reading it.
      if (state.tables().with([](ServerTables& t) { return t.transfer_keys.empty(); })) {
        return error_response(403, "unknown-session");
      }
      return std::nullopt;
    case RtRoute::Upload: {
      const std::string text = query_param(req, "sessionId");
      const std::string ftext = query_param(req, "fileId");
      if (text.empty() || ftext.empty()) return error_response(400, "missing-params");
      const std::string token = query_param(req, "token");
      auto gate = state.tables().with([&](ServerTables& t) { return rt_upload_gate(t, text, ftext, token); });
      if (!gate) return std::move(gate.error());
      return std::nullopt;
    }
  }
  return std::nullopt;
}

LanResponse ServerState::prepare_http(const LanRequest& req) {
  auto body = transfer::read_prepare_body(std::string_view(reinterpret_cast<const char*>(req.body.data()), req.body.size()));
  if (!body) return error_response(400, "bad-body");
  transfer::SessionIdBytes sid{};
  if (!crypto::hex_decode_into(body->session_id, sid)) return error_response(400, "bad-session-id");
  auto eph_bytes = crypto::base64url_decode(body->session_pub_key);
  if (!eph_bytes || eph_bytes->size() != 32) return error_response(400, "bad-eph");
  crypto::ByteArray<32> eph{};
  std::copy(eph_bytes->begin(), eph_bytes->end(), eph.begin());
  const std::string text = session_text_of(sid);

  // A session the receive side never keyed is nobody's transfer: refused
  // before anything is looked at further or created.
  enum class Gate : std::uint8_t { Go, Unknown, EphMismatch, Ask };
  // Shared ownership keeps the sink alive for the admit_prepare call, which happens after the lock
  // is released.
  std::shared_ptr<ports::UploadSink> sink;
  // A session with no key stored yet never differs; the first prepare to enter its files fixes the
  // key for later ones.
  auto eph_differs = [&](ServerTables& t) {
    auto s = t.sessions.find(text);
    return s != t.sessions.end() && s->second.ephemeral_key && *s->second.ephemeral_key != eph;
  };
  auto gate = tables_.with([&](ServerTables& t) {
    if (session_key(t, text) == nullptr) return Gate::Unknown;
    if (eph_differs(t)) return Gate::EphMismatch;
    auto s = t.sessions.find(text);
    // Once a prepare has entered, the sink is not asked again for this session. A session that has
    // no sink goes ahead without asking.
    if (s != t.sessions.end() && s->second.admitted) return Gate::Go;
    if (auto k = t.sinks.find(text); k != t.sinks.end()) {
      sink = k->second;
      return Gate::Ask;
    }
    return Gate::Go;
  });
  if (gate == Gate::Unknown) return error_response(403, "unknown-session");
  if (gate == Gate::EphMismatch) return error_response(403, "eph-mismatch");
  // Comes before the sink is asked and before any per-file decoding, so an oversized request costs
  // little.
  if (auto limit = transfer::check_prepare_limits(body->files)) {
    return error_response(400, transfer::prepare_limit_code(limit->limit));
  }
  if (gate == Gate::Ask) {
    std::vector<transfer::FileMeta> metas;
    for (const auto& d : body->files) {
      // A description that does not convert is just left out of the question to the sink; the loop
      // over the request's files below gives the refusals.
      if (auto m = transfer::file_desc_to_meta(d)) metas.push_back(std::move(*m));
    }
    if (!sink->admit_prepare(metas)) return error_response(400, "engine");
  }

  // One prepare of the session at a time, from its look at the session's
  // files to their entry.
  std::optional<PrepareLaneHold> lane(std::in_place, *this, text);

  // Every file is checked before any is created, so a refused request leaves
  // nothing behind.
  std::vector<RtValidFile> valid;
  std::set<std::string> held;
  std::map<std::string, SeededPartial> seeded;
  crypto::SecretBytes key;
  // Asking the sink and waiting for the lane both happen without the server lock, so the session
  // may have ended or gained another key since the first gate.
  auto again = tables_.with([&](ServerTables& t) -> std::optional<LanResponse> {
    if (eph_differs(t)) return error_response(403, "eph-mismatch");
    const auto* k = session_key(t, text);
    if (k == nullptr) return error_response(403, "unknown-session");
    // A copy, because the partial files are opened after the lock is gone and the table's key may
    // be removed by then.
    key = k->clone();
    if (auto s = t.sessions.find(text); s != t.sessions.end()) {
      seeded = s->second.seeded;
      for (const auto& [fid, f] : s->second.files) held.insert(fid);
    }
    return std::nullopt;
  });
  if (again) return std::move(*again);
  for (const auto& d : body->files) {
    // A file the session already has keeps its entry, token and progress, so repeating a prepare
    // does not restart it.
    if (held.contains(d.file_id)) continue;
    transfer::FileMeta meta;
    if (auto bad = rt_validate(d, meta)) return error_response(bad->first, bad->second);
    valid.push_back({d, std::move(meta)});
  }
  const auto scratch = prepare_scratch();
  if (!scratch) return error_response(400, "engine");

  // Disk work outside the server lock. A refusal settles what was made so
  // far: files taken over from an earlier session are kept for a later
  // prepare, fresh ones removed.
  std::vector<std::pair<std::string, UploadFile>> made;
  DoomedPaths doomed;
  // For refusals from here on, when files may exist on disk. Settling needs the server lock, while
  // the deletions wait until it is released.
  auto refuse = [&](LanResponse r) {
    tables_.with([&](ServerTables& t) { settle_made(t, lane->lane(), text, made, doomed); });
    delete_paths(doomed);
    return r;
  };
  for (auto& v : valid) {
    const std::string token = crypto::hex_lower(crypto::random_array<16>());
    const auto partial_path = *scratch / fmt::format("{}.{}.part", text, v.desc.file_id);
    // Filled by position, so the values have to follow the field order of PartialFileSpec.
    transfer::PartialFileSpec spec{v.meta.block_hashes, partial_path, sid,          v.meta.file_id, key.clone(),
                                   v.meta.sha256,       0,            v.meta.block_size, v.meta.size};
    std::optional<transfer::PartialFile> partial;
    // A seeded partial takes precedence over a resumable one. It is copied instead of renamed, so
    // the source remains in place.
    if (auto sp = seeded.find(v.desc.file_id); sp != seeded.end()) {
      std::error_code ec;
      std::filesystem::copy_file(sp->second.path, partial_path, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return refuse(error_response(500, "seed-copy"));
      spec.already_committed_blocks = sp->second.committed_blocks;
      auto p = transfer::open_partial_file(std::move(spec));
      // The copied blocks count as received only after they are hashed again; otherwise a changed
      // source would end up in the finished file.
      if (!p || !transfer::rehash_committed_blocks(*p)) {
        doomed.push_back(partial_path);  // the copy is this request's own
        return refuse(error_response(400, p ? "seed-prefix-rehash" : "engine"));
      }
      partial = std::move(*p);
    } else {
      auto resumable = tables_.with([&](ServerTables& t) {
        return find_resumable_partial(t, text, v.desc.file_id, clock_.unix_ms(), doomed);
      });
      delete_paths(doomed);
      // Without this a later refusal would go through the same paths a second time.
      doomed.clear();
      partial = open_prepared_partial(std::move(spec), resumable);
      if (!partial) return refuse(error_response(400, "engine"));
    }
    auto claim = std::make_shared<FileClaim>();
    claim->partial = std::move(partial);
    // The entry step reads offsets() without taking io, so the progress of a resumed file has to
    // be published before the claim is shared.
    claim->publish();
    made.emplace_back(v.desc.file_id, UploadFile{claim, token, v.meta, partial_path, false});
  }
  if (prepare_step_hook) prepare_step_hook(PrepareStep::BeforeEntry);

  // Enter the files; a later element of the same id replaces an earlier one.
  // A request holds thousands of files, so every step here is a lookup, not
  // a search: the reply's token object is built in order, each id once.
  nlohmann::ordered_json::object_t tokens;
  std::optional<ports::UploadPrepared> prepared;
  std::shared_ptr<std::mutex> delivery;
  // Files that arrived whole from an earlier session: no upload will come
  // for them, so they are verified now.
  std::vector<std::pair<std::shared_ptr<FileClaim>, UploadFile>> whole;
  // The request's order is the session's file order, which the receive side reports.
  std::vector<std::string> request_order;
  std::set<std::string> in_request;
  for (const auto& [fid, f] : made) {
    // The first appearance sets the place, the last one the content: ids a, b, a give the order a,
    // b, with the second a entered.
    if (in_request.insert(fid).second) request_order.push_back(fid);
  }
  std::optional<std::string> refusal;
  tables_.with([&](ServerTables& t) {
    refusal = entry_refusal(t, lane->lane(), text, eph);
    if (refusal) {
      settle_made(t, lane->lane(), text, made, doomed);
      return;
    }
    // Creates the session's entry on its first prepare; entry_refusal has just confirmed under
    // this same lock that the session is still keyed.
    auto& s = t.sessions[text];
    if (!s.ephemeral_key) s.ephemeral_key = eph;
    for (auto& [fid, f] : made) s.files[fid] = std::move(f);
    tokens.reserve(request_order.size());
    for (const auto& fid : request_order) {
      const auto& f = s.files[fid];
      // emplace_back skips the duplicate search that a normal insert into an ordered object makes,
      // which is correct only because request_order holds each id once.
      tokens.emplace_back(fid, f.token);
      // The index counts committed blocks, so a file of three blocks is whole at 3. The view
      // copies meta and path for use after the lock is released.
      if (f.claim->offsets().committed_block_index == f.meta.block_hashes.size()) {
        whole.emplace_back(f.claim, UploadFile{nullptr, {}, f.meta, f.partial_path, false});
      }
    }
    // Set under the lock, so of several prepares only the first to enter builds the UploadPrepared
    // event.
    if (!s.admitted) {
      s.admitted = true;
      if (t.sinks.contains(text)) {
        prepared.emplace();
        prepared->session_id = sid;
        auto report = [&](const UploadFile& f) {
          std::uint64_t committed = 0;
          if (auto lower = s.files.find(crypto::hex_lower(f.meta.file_id)); lower != s.files.end()) {
            committed = lower->second.claim->offsets().committed_offset;
          }
          prepared->files.push_back({f.meta, committed});
        };
        for (const auto& fid : request_order) {
          if (auto it = s.files.find(fid); it != s.files.end()) report(it->second);
        }
        // Files entered by something other than this request follow after it, in the order of the
        // map's keys.
        for (const auto& [fid, f] : s.files) {
          if (!in_request.contains(fid)) report(f);
        }
      }
    }
    delivery = s.delivery;
  });
  // Lets go of this request's claims before the doomed paths are deleted.
  made.clear();
  delete_paths(doomed);
  if (refusal) return error_response(403, *refusal);
  // Released before finalising and delivering, so another prepare of the session need not wait for
  // either.
  lane.reset();

  PendingEvents pending{text, {}, {}};
  // Placed first, so the sink hears of the session before any result of a file that is already
  // whole.
  if (prepared) pending.events.emplace_back(std::move(*prepared));
  for (auto& [claim, view] : whole) {
    std::lock_guard io(claim->io);
    // The files have been visible since the entry, so an upload may have finalised one or another
    // session taken it over before io was obtained.
    if (claim->partial && !claim->finalised && claim->partial->complete()) {
      (void)finalize_claimed(*claim, sid, view, pending.events);
    }
  }
  if (!pending.events.empty()) {
    // Each io lock is released by now, so this waits for the session's other deliveries without
    // holding up an upload's disk work.
    std::lock_guard order(*delivery);
    deliver(std::move(pending), delivery);
  }
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["session_id"] = text;
  reply["tokens"] = nlohmann::ordered_json(std::move(tokens));
  reply["upload_stream"] = true;
  // The replace handler puts U+FFFD for invalid UTF-8 where the default would throw.
  return rt_json_response(reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

LanResponse ServerState::upload_http(const LanRequest& req) {
  const std::string text = query_param(req, "sessionId");
  const std::string ftext = query_param(req, "fileId");
  if (text.empty() || ftext.empty()) return error_response(400, "missing-params");
  const std::string token = query_param(req, "token");
  const std::uint64_t offset = parse_lenient_u64(query_param(req, "offset"));
  std::shared_ptr<FileClaim> claim;
  std::shared_ptr<std::mutex> delivery;
  // Holds only copies of meta and path, so nothing here refers to the tables once the lock is
  // released.
  UploadFile view;
  auto refused = tables_.with([&](ServerTables& t) -> std::optional<LanResponse> {
    auto f = rt_upload_gate(t, text, ftext, token);
    if (!f) return std::move(f.error());
    claim = (*f)->claim;
    delivery = t.sessions.find(text)->second.delivery;
    view.meta = (*f)->meta;
    view.partial_path = (*f)->partial_path;
    return std::nullopt;
  });
  if (refused) return std::move(*refused);
  transfer::SessionIdBytes session_id{};
  crypto::hex_decode_into(text, session_id);
  // Uploads to the same file run one after another here, and a take-over by open_prepared_partial
  // waits on the same lock.
  std::unique_lock io(claim->io);
  // Must follow the lock: a later session may have taken the file over and closed it while this
  // upload waited.
  if (!claim->partial) return error_response(403, "unknown-file");
  auto& p = *claim->partial;
  auto first = transfer::accept_resume_offset(p, offset);
  if (!first) return error_response(400, "non-boundary-offset");
  auto r = transfer::commit_frames(p, *first, req.body);
  // Comes before the outcome is examined, because frames ahead of a bad one may already be
  // committed and lookups read the published offsets.
  claim->publish();
  PendingEvents pending{text, {}, req.peer_ip};
  std::optional<LanResponse> reply;
  // Truncated input is answered at once with 400 and delivers no events; the other outcomes go on
  // to report their progress.
  switch (r.outcome) {
    case transfer::CommitOutcome::TruncatedHeader:
      return error_response(400, "truncated-frame-header");
    case transfer::CommitOutcome::TruncatedBody:
      return error_response(400, "truncated-frame-body");
    case transfer::CommitOutcome::Refused:
    case transfer::CommitOutcome::Failed:
    case transfer::CommitOutcome::Complete:
      break;
  }
  // Progress is queued ahead of the failure or the result of finalising, so the sink sees the
  // steps in the order they happened.
  for (const auto& o : r.snapshots) {
    pending.events.emplace_back(ports::UploadProgress{session_id, view.meta.file_id, o, view.partial_path});
  }
  if (r.outcome == transfer::CommitOutcome::Refused || r.outcome == transfer::CommitOutcome::Failed) {
    pending.events.emplace_back(upload_failed_of(session_id, view.meta.file_id, r.error));
    // The finalised flag keeps a repeated upload of a complete file from finalising it twice; it
    // simply gets the 200.
    reply = error_response(500, ingest_code_of(r.error));
  } else if (p.complete() && !claim->finalised) {
    if (auto failed = finalize_claimed(*claim, session_id, view, pending.events)) {
      reply = error_response(500, ingest_code_of(*failed));
    }
  }
  // Taken while io is still held, so events are delivered in the order of the commits. Releasing
  // io first would let a later upload of this file overtake this one.
  std::lock_guard order(*delivery);
  io.unlock();
  deliver(std::move(pending), delivery);
  if (reply) return std::move(*reply);
  // The empty 200 is what map_upload_status turns into true on the sending side.
  return LanResponse{{}, 200};
}

}  // namespace qv::lan
