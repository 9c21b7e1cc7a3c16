/*
 * Checks the error catalogue against the code tables in both directions, then its own consistency
 * and its agreement with the suffix parser. Codes are looked up through error_catalog_entry and
 * judged mainly by the key of the row, whose namespace says where a code belongs; a code without a
 * row yields a fallback entry with an empty key. Row counts are fixed numbers here, so adding or
 * removing a catalogue row means changing them too.
 */
#include "core/domain/error_catalogue.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "core/domain/error_code.h"
#include "core/domain/error_code_tables_internal.h"

namespace qv {
namespace {

namespace tables = error_code_tables;

std::string key_of(ErrorCode code) { return std::string(error_catalog_entry(code).key); }

void expect_prefix_rows(std::span<const tables::PrefixCode> table, std::string_view ns) {
  for (const auto& p : table) {
    // Code 0 has no row of its own: its lookup gives an empty key, and the comparison below would
    // fail.
    if (p.code == 0) continue;  // a head that means "no code"
    SCOPED_TRACE(p.prefix);
    EXPECT_EQ(key_of(p.code), std::string(ns) + std::string(p.prefix));
  }
}

TEST(ErrorCatalogue, EveryCodeTheCoreProducesHasItsRow) {
  for (int k = 0; k < kErrorKindCount; ++k) {
    const auto kind = static_cast<ErrorKind>(k);
    const ErrorCode code = tables::kKindDefault[static_cast<std::size_t>(k)];
    SCOPED_TRACE(kind_name(kind));
    // Cancelled is the one kind whose default is 0, so there is no key to compare.
    if (kind == ErrorKind::Cancelled) {
      EXPECT_EQ(code, 0);
      continue;
    }
    EXPECT_EQ(key_of(code), std::string(kKeyNsQvError) + std::string(kind_name(kind)));
  }
  expect_prefix_rows(tables::kInvalidArgumentPrefixes, kKeyNsInvalidArgumentHead);
  expect_prefix_rows(tables::kTransportPrefixes, kKeyNsTransportHead);
  expect_prefix_rows(tables::kIoPrefixes, kKeyNsIoHead);

  // And the other way round: no core row that nothing can produce.
  std::set<ErrorCode> produced(tables::kKindDefault.begin(), tables::kKindDefault.end());
  for (auto t : {std::span<const tables::PrefixCode>(tables::kInvalidArgumentPrefixes),
                 std::span<const tables::PrefixCode>(tables::kTransportPrefixes),
                 std::span<const tables::PrefixCode>(tables::kIoPrefixes)}) {
    for (const auto& p : t) produced.insert(p.code);
  }
  for (const auto& row : error_catalogue_rows()) {
    const std::string_view key = row.entry.key;
    // Rows of the other namespaces are passed over, since their codes do not come from these
    // tables.
    if (key.starts_with(kKeyNsQvError) || key.starts_with(kKeyNsInvalidArgumentHead) ||
        key.starts_with(kKeyNsTransportHead) || key.starts_with(kKeyNsIoHead)) {
      EXPECT_TRUE(produced.contains(row.code)) << key;
    }
  }
}

TEST(ErrorCatalogue, KeysAndCodesAreUniqueAndNamespacesComplete) {
  // The core counts follow from the tables: 23 kinds less Cancelled give 22, and seven transport
  // heads less the two with code 0 give 5.
  const std::map<std::string_view, int> want = {
      {kKeyNsQvError, 22}, {kKeyNsInvalidArgumentHead, 6}, {kKeyNsTransportHead, 5}, {kKeyNsIoHead, 1},
      {kKeyNsBlockedReason, 7}, {kKeyNsServerApiError, 29}, {kKeyNsErrcode, 53},
  };
  std::map<std::string_view, int> got;
  std::set<std::string_view> keys;
  std::set<ErrorCode> codes;
  for (const auto& row : error_catalogue_rows()) {
    const ErrorCatalogEntry& e = row.entry;
    SCOPED_TRACE(error_code_text(row.code) + " " + std::string(e.key));
    EXPECT_TRUE(keys.insert(e.key).second);
    EXPECT_TRUE(codes.insert(row.code).second);
    // Addresses are compared, so the lookup has to return the very row in the table, not an equal
    // copy.
    EXPECT_EQ(&error_catalog_entry(row.code), &e);
    int namespaces = 0;
    for (const auto& [ns, n] : want) {
      // A key that is a bare namespace with nothing after it is not counted, and so fails the
      // check for exactly one namespace.
      if (e.key.starts_with(ns) && e.key.size() > ns.size()) {
        ++got[ns];
        ++namespaces;
      }
    }
    EXPECT_EQ(namespaces, 1);
    for (std::string_view t : {e.developer, e.user_message, e.hint}) {
      EXPECT_FALSE(t.empty());
      EXPECT_EQ(t.find('\n'), std::string_view::npos);
    }
  }
  EXPECT_EQ(got, want);
}

TEST(ErrorCatalogue, ServerRowsAndOnlyThoseAreHonouredAsSuffixes) {
  int server_rows = 0;
  for (const auto& row : error_catalogue_rows()) {
    const bool server = row.entry.key.starts_with("ServerApiError::") || row.entry.key.starts_with("errcode::");
    server_rows += server;
    const std::string text = "failed [" + error_code_text(row.code) + "]";
    SCOPED_TRACE(text);
    // A code outside the server namespaces is still parsed and returned, only with the flag unset:
    // 0x1001 gives {false, 0x1001}.
    EXPECT_EQ(error_code_suffix(text), (ErrorCodeMatch{server, row.code}))
        << "server flag must follow the key's namespace";
    // A server code rides through the server conversion into the front end's record.
    if (server) {
      // Internal suits this round trip: qv_error_with_code writes the suffix into its text, and
      // qv_error_code reads it back ahead of the kind's default.
      EXPECT_EQ(qv_error_code(qv_error_with_code(QvError(ErrorKind::Internal, "x"), row.code)), row.code);
    }
  }
  // 29 ServerApiError rows plus 53 errcode rows.
  EXPECT_EQ(server_rows, 82);
}

TEST(ErrorCatalogue, UnknownCodesGetTheUnknownRow) {
  // The 0 that stands for "no code" is looked up here like any other code without a row.
  for (ErrorCode code : {0x0000, 0xABCD, 0x560A, 0x560E, 0x5616, 0x1000, 0xFFFF}) {
    SCOPED_TRACE(error_code_text(code));
    const ErrorCatalogEntry& e = error_catalog_entry(code);
    EXPECT_EQ(e.key, "");
    EXPECT_EQ(e.developer, "unknown code \u2014 this build has no row for it");
    EXPECT_EQ(e.user_message, "Something went wrong.");
    EXPECT_EQ(e.hint, "Update the app to the latest version, then try again.");
  }
}

TEST(ErrorCatalogue, KeysKeepTheirExactSpelling) {
  const std::pair<ErrorCode, std::string_view> cases[] = {
      {0x1916, "blocked_reason::unrecognised"},
      {0x1803, "transport_head::peer could not save"},
      {0x1804, "io_head::download folder not writable"},
      {0x2601, "ServerApiError::Transport"},
      {0x5C19, "errcode::account_reset"},
  };
  for (const auto& [code, key] : cases) EXPECT_EQ(error_catalog_entry(code).key, key);
  const ErrorCatalogEntry& e = error_catalog_entry(0x2005);
  EXPECT_EQ(e.user_message, "The connection to the other device dropped.");
  EXPECT_EQ(e.hint, "Try again \u2014 the app will reconnect.");
}

}  // namespace
}  // namespace qv
