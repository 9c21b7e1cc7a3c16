// The credential envelope at its caps (256 roster certificates, 1032 profile
// entries) written and read by our CBOR writer and strict reader, against
// libcbor building and serialising the same structure and loading it back
// into the same record, in the same loop. The counters write_vs_libcbor and
// read_vs_libcbor are the ratios (the aim is at most 1.0).
#include <benchmark/benchmark.h>

#include <cbor.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/random.h"
#include "core/services/enroll/credential_envelope.h"

namespace qv::enroll::detail_envelope_bench {

using Clock = std::chrono::steady_clock;

// Builds the one envelope that both benchmarks work on: random ids, seed and signatures, 150-byte
// certificate bodies, and a roster and profile filled to their caps. Each benchmark makes it
// before its loop, writes it with write_credential_envelope and compares the two libraries'
// results, so a mismatch ends the run with an error instead of a ratio. In the loop our code and
// libcbor then take one turn each per iteration, and the two summed times give the counter.
EnrollCredentialEnvelope envelope_at_caps() {
  EnrollCredentialEnvelope e;
  e.aid = crypto::random_array<32>();
  e.acct = crypto::random_array<32>();
  e.seed = crypto::SecretBytes::copy_of(crypto::random_array<32>());
  const auto cert = [] {
    return identity::SignedCertBody{crypto::Bytes(150, 0x42), crypto::random_array<64>()};
  };
  e.cert = cert();
  for (std::size_t i = 0; i < kEnvelopeRosterCap; ++i) e.roster.push_back(cert());
  for (std::size_t i = 0; i < kEnvelopeProfileCap; ++i) {
    // The index keeps the keys distinct although the filler letter repeats every six entries: i =
    // 7 gives "device.", 64 times 'b', then ".7.display_name", with revision 1700000007.
    e.profile.push_back({"device." + std::string(64, static_cast<char>('a' + i % 6)) + "." + std::to_string(i) +
                             ".display_name",
                         "Anna's laptop " + std::to_string(i), 1'700'000'000 + i});
  }
  return e;
}

cbor_item_t* text_item(std::string_view s) {
  return cbor_build_stringn(s.data(), s.size());
}
cbor_item_t* bytes_item(crypto::ByteView b) { return cbor_build_bytestring(b.data(), b.size()); }
// libcbor keeps the width an integer was built with: the narrowest, as the
// envelope writes it.
cbor_item_t* uint_item(std::uint64_t v) {
  // The envelope's revisions, 1700000000 and up, pass the first two limits and stay below
  // 0xFFFFFFFF, so they are built as uint32 and take five bytes: one head byte and four of value.
  if (v <= 0xFF) return cbor_build_uint8(static_cast<std::uint8_t>(v));
  if (v <= 0xFFFF) return cbor_build_uint16(static_cast<std::uint16_t>(v));
  if (v <= 0xFFFFFFFFull) return cbor_build_uint32(static_cast<std::uint32_t>(v));
  return cbor_build_uint64(v);
}

// Hands `value` over to the map: cbor_map_add takes its own reference, and cbor_move gives up the
// caller's, so the caller must not release the item afterwards. A definite map takes no more pairs
// than it was created for, so the size given to cbor_new_definite_map has to match the number of
// add calls.
void add(cbor_item_t* map, std::string_view key, cbor_item_t* value) {
  (void)cbor_map_add(map, cbor_pair{cbor_move(text_item(key)), cbor_move(value)});
}

cbor_item_t* cert_item(const identity::SignedCertBody& c) {
  cbor_item_t* m = cbor_new_definite_map(2);
  // libcbor serialises pairs in the order they were added, so this order is part of the encoding
  // that the write benchmark compares byte for byte. Shorter keys come first, here and in the root
  // map.
  add(m, "sig", bytes_item(c.signature));
  add(m, "body", bytes_item(c.body));
  return m;
}

// The same map through libcbor: built, then serialised.
crypto::Bytes libcbor_write(const EnrollCredentialEnvelope& e) {
  // An empty profile is left out as a key, not written as an empty array, so the pair count drops
  // to 5.
  cbor_item_t* root = cbor_new_definite_map(e.profile.empty() ? 5 : 6);
  add(root, "aid", bytes_item(e.aid));
  add(root, "acct", bytes_item(e.acct));
  add(root, "cert", cert_item(e.cert));
  add(root, "seed", bytes_item(e.seed.view()));
  cbor_item_t* roster = cbor_new_definite_array(e.roster.size());
  for (const auto& c : e.roster) (void)cbor_array_push(roster, cbor_move(cert_item(c)));
  add(root, "roster", roster);
  if (!e.profile.empty()) {
    cbor_item_t* profile = cbor_new_definite_array(e.profile.size());
    for (const auto& p : e.profile) {
      cbor_item_t* entry = cbor_new_definite_array(3);
      (void)cbor_array_push(entry, cbor_move(text_item(p.key)));
      (void)cbor_array_push(entry, cbor_move(text_item(p.value)));
      (void)cbor_array_push(entry, cbor_move(uint_item(p.rev)));
      (void)cbor_array_push(profile, cbor_move(entry));
    }
    add(root, "profile", profile);
  }
  unsigned char* buf = nullptr;
  std::size_t size = 0;
  // `n` is the number of bytes written, while `size` receives the size of the allocated buffer;
  // the copy goes by `n`. The buffer belongs to the caller, hence the free below.
  const std::size_t n = cbor_serialize_alloc(root, &buf, &size);
  crypto::Bytes out(buf, buf + n);
  std::free(buf);
  // The root holds the last reference to every item moved into it, so this one call releases the
  // whole tree.
  cbor_decref(&root);
  return out;
}

// The view borrows the item's own memory and is valid only until the tree is released; whatever
// outlives the tree must be copied out.
std::string_view text_of(cbor_item_t* item) {
  return {reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item)};
}
crypto::ByteView bytes_of(cbor_item_t* item) { return {cbor_bytestring_handle(item), cbor_bytestring_length(item)}; }

identity::SignedCertBody cert_of(cbor_item_t* m) {
  identity::SignedCertBody c;
  cbor_pair* pairs = cbor_map_handle(m);
  for (std::size_t i = 0; i < cbor_map_size(m); ++i) {
    const auto key = text_of(pairs[i].key);
    const auto value = bytes_of(pairs[i].value);
    // The signature is a fixed-size array, so a value of another length is passed over and the
    // field keeps its initial content.
    if (key == "sig" && value.size() == c.signature.size()) std::copy(value.begin(), value.end(), c.signature.begin());
    if (key == "body") c.body.assign(value.begin(), value.end());
  }
  return c;
}

// libcbor's load, then the same record taken out of its tree.
EnrollCredentialEnvelope libcbor_read(crypto::ByteView data) {
  cbor_load_result result;
  cbor_item_t* root = cbor_load(data.data(), data.size(), &result);
  EnrollCredentialEnvelope e;
  // When the load fails, the caller gets an envelope with an empty profile, which the read
  // benchmark's comparison then rejects.
  if (root == nullptr) return e;
  cbor_pair* pairs = cbor_map_handle(root);
  for (std::size_t i = 0; i < cbor_map_size(root); ++i) {
    const auto key = text_of(pairs[i].key);
    cbor_item_t* v = pairs[i].value;
    if (key == "aid") std::copy_n(cbor_bytestring_handle(v), e.aid.size(), e.aid.begin());
    if (key == "acct") std::copy_n(cbor_bytestring_handle(v), e.acct.size(), e.acct.begin());
    if (key == "cert") e.cert = cert_of(v);
    if (key == "seed") e.seed = crypto::SecretBytes::copy_of(bytes_of(v));
    if (key == "roster") {
      cbor_item_t** items = cbor_array_handle(v);
      for (std::size_t j = 0; j < cbor_array_size(v); ++j) e.roster.push_back(cert_of(items[j]));
    }
    if (key == "profile") {
      cbor_item_t** items = cbor_array_handle(v);
      for (std::size_t j = 0; j < cbor_array_size(v); ++j) {
        // An entry is an array of key, value and revision by position, as libcbor_write builds it.
        // cbor_get_int widens whichever integer width was stored.
        cbor_item_t** f = cbor_array_handle(items[j]);
        e.profile.push_back({std::string(text_of(f[0])), std::string(text_of(f[1])), cbor_get_int(f[2])});
      }
    }
  }
  // Must stay after the loop: the keys and byte views above point into this tree, while the record
  // holds copies.
  cbor_decref(&root);
  return e;
}

// Above 1.0 means ours is slower: 3 ms against 2 ms gives 1.5.
double ratio(Clock::duration ours, Clock::duration reference) {
  return std::chrono::duration<double>(ours).count() / std::chrono::duration<double>(reference).count();
}

void BM_EnvelopeWriteAtCaps(benchmark::State& state) {
  const auto e = envelope_at_caps();
  const auto written = write_credential_envelope(e);
  if (!written) {
    state.SkipWithError(written.error().text.c_str());
    return;
  }
  // Both must write the same bytes, or the two would not be doing one job.
  if (libcbor_write(e) != crypto::Bytes(written->view().begin(), written->view().end())) {
    state.SkipWithError("libcbor writes another encoding of the envelope");
    return;
  }
  Clock::duration ours{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // The returned temporary is destroyed before t1 is taken, so freeing the result counts towards
    // our time, as it does for libcbor below.
    benchmark::DoNotOptimize(write_credential_envelope(e));
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(libcbor_write(e));
    ours += t1 - t0;
    reference += Clock::now() - t1;
  }
  // A ratio of sums over all iterations, not a mean of per-iteration ratios, so one very short
  // iteration cannot dominate it.
  state.counters["write_vs_libcbor"] = ratio(ours, reference);
}
// The time reported per iteration covers both writers together; only the counter tells them apart.
BENCHMARK(BM_EnvelopeWriteAtCaps)->Unit(benchmark::kMicrosecond);

void BM_EnvelopeReadAtCaps(benchmark::State& state) {
  const auto e = envelope_at_caps();
  const auto written = write_credential_envelope(e);
  // Only a view: `written` owns the bytes and has to live until the loop ends.
  const crypto::ByteView data = written->view();
  if (libcbor_read(data).profile != e.profile || read_credential_envelope(data)->roster != e.roster) {
    state.SkipWithError("the two readers do not read the envelope back");
    return;
  }
  Clock::duration ours{}, reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(read_credential_envelope(data));
    const auto t1 = Clock::now();
    // Includes copying the fields out of the tree and releasing it, so both sides are timed up to
    // a finished record.
    benchmark::DoNotOptimize(libcbor_read(data));
    ours += t1 - t0;
    reference += Clock::now() - t1;
  }
  state.counters["read_vs_libcbor"] = ratio(ours, reference);
}
BENCHMARK(BM_EnvelopeReadAtCaps)->Unit(benchmark::kMicrosecond);

}  // namespace qv::enroll::detail_envelope_bench
