// The app:// scheme that serves the program's own pages, and the navigation
// policy that keeps every web view on them.
#include <libsoup/soup.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/obs/log.h"
#include "desktop/app/shell_gtk_internal.h"

namespace qv::desktop {

// Answers a request from the assets in the program's context, finishing it exactly once: with an
// error if nothing is found, otherwise with the bytes and their headers.
void shell_gtk::serve_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string p = path && *path ? path : "/";
  if (p == "/") p = "/index.html";
  // The scheme alone does not settle the host, so the full origin is compared; another host gets
  // the same not-found error as a missing asset.
  auto asset = std::string_view(webkit_uri_scheme_request_get_uri(request)).starts_with(std::string(kAppOrigin) + "/")
                   ? find_asset(impl->context->assets, p)
                   : std::nullopt;
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", p.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The memory stream does not copy its data. The vector is therefore moved to the heap and tied
  // to the stream, which deletes it when it is itself finalized.
  auto* bytes = new std::vector<std::uint8_t>(std::move(asset->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), nullptr);
  g_object_set_data_full(G_OBJECT(stream), "qv-bytes", bytes,
                         [](gpointer b) { delete static_cast<std::vector<std::uint8_t>*>(b); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", impl->context->content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes ownership of headers, so only the response and the stream are unreferenced
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// FALSE leaves the decision to WebKit's default handling, and TRUE says it was settled here.
// New-window requests are refused even for the program's own address.
gboolean shell_gtk::refuse_foreign_navigation(WebKitWebView*, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  // A response decision is not a navigation decision, so it must leave before the cast below.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri &&
      std::string_view(uri).starts_with(impl->origin() + "/")) {
    return FALSE;
  }
  log::warn(shell_gtk::kShellLogTarget, "navigation away from the program's page refused");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

}  // namespace qv::desktop
