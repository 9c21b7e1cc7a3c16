/*
 * Carries out blocking HTTP requests through libcurl, for many threads at once. A request has its
 * headers checked, gets an idle or new handle, runs in perform, and the handle goes back to the
 * pool whatever the outcome. While a transfer runs, curl calls back into on_header, on_body and
 * the streamed-body functions, whose state lives in locals of perform, so those locals must
 * outlast curl_easy_perform. Handles of one client share name lookups and TLS sessions through a
 * share object guarded by one mutex per kind of data. Building a client initialises libcurl before
 * it makes any handle or the share object.
 */
#include "core/platform/http/curl_http_client.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/domain/named_mutex.h"
#include "core/platform/http/http_failure_text_internal.h"
#include "core/identity/files/read_whole_file.h"
#include "core/platform/posix/errno_text.h"

namespace qv::platform {

namespace detail {

std::optional<std::string> http_failure_origin(std::string_view url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::string> out;
  const std::string text(url);
  // Accepts schemes libcurl cannot transfer too, since the URL is only being described here.
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr || *host == '\0') {
      out = "null";
    } else if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
      out = fmt::format("{}://{}:{}", scheme ? scheme : "", host, port);
    } else {
      out = fmt::format("{}://{}", scheme ? scheme : "", host);
    }
    // Parts that were never fetched are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

std::string describe_http_failure(std::string_view library_text, HttpFailureCause cause, std::string_view url) {
  std::string text(library_text);
  switch (cause) {
    case HttpFailureCause::Timeout:
      text += " (timeout)";
      break;
    case HttpFailureCause::Connect:
      text += " (connect)";
      break;
    case HttpFailureCause::Other:
      break;
  }
  if (auto origin = http_failure_origin(url)) text += " at " + *origin;
  return text;
}

}  // namespace detail

namespace {

using detail::HttpFailureCause;

// A handle kept idle beyond this many is closed instead of pooled.
constexpr std::size_t kMaxIdleHandles = 16;

// The static runs the global setup once, even when several threads build their first client
// together. A failed setup is remembered and reported to each later caller.
Status curl_global_ready() {
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) return fail(ErrorKind::Internal, std::string("curl init: ") + curl_easy_strerror(rc));
  return {};
}

// The extra CA file's bytes, checked to hold at least one PEM certificate.
Result<std::string> read_ca_file(const std::filesystem::path& path) {
  const std::string what = "extra CA file " + path.string();
  auto bytes = identity::read_whole_file(path);
  if (!bytes) return fail(ErrorKind::Internal, what + ": " + platform::errno_text(bytes.error()));
  const std::string pem(bytes->begin(), bytes->end());
  // The BIO reads pem in place rather than copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // Only the first certificate is parsed; the whole text is returned all the same.
  X509* cert = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  const bool has_cert = cert != nullptr;
  // Both free functions accept null, so a failed BIO or parse needs no branch of its own.
  X509_free(cert);
  BIO_free(bio);
  if (!has_cert) return fail(ErrorKind::Internal, what + ": no PEM certificate");
  return pem;
}

// One request's reply as it arrives through curl's callbacks.
struct Exchange {
  std::size_t cap = 0;
  std::string body;
  // Set by on_body when it aborts, so that perform can tell the cap from other write errors.
  bool too_large = false;
  std::vector<HttpHeader> headers;
  long block_status = 0;  // status line of the header block being read
  bool head_done = false; // the final (non-1xx) header block has ended
};

// The result is a view into the caller's buffer, so on_header copies it before curl reuses that
// memory. Line endings are cut only at the back, where a header line carries them.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Curl calls this with one complete header line at a time, line ending included. Any return value
// other than n would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (ex->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim reply or the final one.
    ex->headers.clear();
    ex->block_status = 0;
    const auto sp = line.find(' ');
    // Reads the digits after the first space: "HTTP/1.1 302 Found" gives 302. Without a space the
    // status stays 0 and the block does not count as final.
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        ex->block_status = ex->block_status * 10 + (line[i] - '0');
      }
    }
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    // A blank line after a 100 leaves head_done false, so the next status line can clear the
    // interim headers and start again.
    if (ex->block_status >= 200) ex->head_done = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  ex->headers.push_back({std::string(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t n = size * count;
  // The body never grows past cap, so the subtraction cannot wrap, whereas adding n to the size
  // might. With cap 10 and 8 bytes held, a piece of 3 is refused because 3 > 2.
  if (n > ex->cap - ex->body.size()) {
    ex->too_large = true;
    return 0;  // anything but n aborts the transfer
  }
  ex->body.append(data, n);
  return n;
}

// Hands curl the next bytes of a streamed body; past its declared length or
// on the stream's refusal the transfer is aborted.
struct StreamedBody {
  const HttpBodyStream* stream = nullptr;
  std::uint64_t sent = 0;
};

std::size_t on_body_read(char* into, std::size_t size, std::size_t count, void* user) {
  auto* b = static_cast<StreamedBody*>(user);
  const std::uint64_t left = b->stream->length - b->sent;
  // Zero tells curl that the body is complete, which holds only once the declared length has gone
  // out.
  if (left == 0) return 0;
  const std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  const auto wrote = b->stream->read(std::span<char>(into, room));
  // With bytes still owed, a zero from the reader would look like a normal end to curl, so it
  // aborts just like a refusal or a count larger than the buffer.
  if (!wrote || *wrote == 0 || *wrote > room) return CURL_READFUNC_ABORT;
  b->sent += *wrote;
  return *wrote;
}

int on_body_seek(void* user, curl_off_t offset, int origin) {
  auto* b = static_cast<StreamedBody*>(user);
  // Only a return to the very start is supported. An empty rewind is ruled out before it is
  // called, since calling an empty std::function throws.
  if (offset != 0 || origin != SEEK_SET || !b->stream->rewind || !b->stream->rewind()) return CURL_SEEKFUNC_CANTSEEK;
  // The count must go back along with the stream, or on_body_read would take the earlier bytes as
  // already sent and cut the second attempt short.
  b->sent = 0;
  return CURL_SEEKFUNC_OK;
}

// A header name must be a token and a value must not break the header block.
bool valid_header(const HttpHeader& h) {
  if (h.name.empty()) return false;
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and pass for
  // control characters.
  for (unsigned char c : h.name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  for (unsigned char c : h.value) {
    // CR or LF would start another header line, and a NUL would cut the value short, as the line
    // reaches curl as a C string.
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Name lookup, TLS handshake and certificate failures count as Connect along with a refused
// connection, as none of them got as far as an HTTP exchange.
HttpFailureCause cause_of(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailureCause::Timeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpFailureCause::Connect;
    default:
      return HttpFailureCause::Other;
  }
}

// Everything send uses is either fixed after construction or guarded: the idle list by its own
// mutex, the share object through the lock callbacks.
class CurlHttpClient final : public HttpClient {
 public:
  // Takes ownership of share, which the destructor cleans up.
  CurlHttpClient(HttpClientSettings settings, std::string ca_pem, std::string ca_path, CURLSH* share)
      : settings_(std::move(settings)), ca_pem_(std::move(ca_pem)), ca_path_(std::move(ca_path)), share_(share) {
    // The lock callbacks and their user data are in place before any kind of data is shared.
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlHttpClient::lock_share);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlHttpClient::unlock_share);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, &share_locks_);
    // Connections stay with their handle: libcurl does not support sharing
    // them between threads. Name lookups and TLS sessions are shared.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlHttpClient() override {
    // The handles go first, because libcurl refuses to clean up a share object that is still
    // attached to a handle.
    idle_.with([](std::vector<CURL*>& handles) {
      for (CURL* h : handles) curl_easy_cleanup(h);
      handles.clear();
    });
    curl_share_cleanup(share_);
  }

  // A copy would free the same handles and share object twice, and the share object holds the
  // address of share_locks_.
  CurlHttpClient(const CurlHttpClient&) = delete;
  CurlHttpClient& operator=(const CurlHttpClient&) = delete;

  std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const override {
    // Runs before a handle is taken, so a bad header costs no connection. The message gives the
    // header's name but not its value.
    for (const auto& h : request.headers) {
      if (!valid_header(h)) {
        return std::unexpected(HttpFailure{
            HttpFailureKind::Request,
            detail::describe_http_failure("invalid header " + h.name, HttpFailureCause::Other, request.url)});
      }
    }
    CURL* h = take_handle();
    if (h == nullptr) {
      return std::unexpected(HttpFailure{HttpFailureKind::Request, "curl_easy_init failed"});
    }
    auto result = perform(h, request);
    give_back(h);
    return result;
  }

 private:
  std::expected<HttpResponse, HttpFailure> perform(CURL* h, const HttpRequest& request) const {
    // Clears the options of the previous request, including pointers to its dead locals, but keeps
    // the handle's live connections.
    curl_easy_reset(h);
    Exchange ex;
    ex.cap = request.body_cap;
    // Starts empty so that an untouched buffer can be recognised after the transfer.
    char errbuf[CURL_ERROR_SIZE] = {};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its timeouts, which would not be safe with many
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SHARE, share_);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(request.time_limit.value_or(settings_.total_timeout).count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                     settings_.http2 ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    // A declared length above the cap is refused before any byte of the body.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.body_cap));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    if (!ca_pem_.empty()) {
      // With NOCOPY curl reads the PEM text straight from ca_pem_, a const member that outlives
      // each transfer.
      curl_blob blob{const_cast<char*>(ca_pem_.data()), ca_pem_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
      // The blob stands in for the CA file only; naming the folder as well keeps its certificates
      // trusted.
      if (!ca_path_.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, ca_path_.c_str());
    }

    StreamedBody streamed;
    // A streamed body is sent through curl's POST machinery whatever its method, since that is
    // what pulls from the read callback with a declared length.
    if (request.method == "POST" || request.body_stream) {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
    }
    // Puts the real verb back. A streamed PUT is set up as POST and then named "PUT", and a GET
    // with a body would otherwise go out as POST. A plain GET needs neither option.
    if (request.method != "POST" && (request.method != "GET" || request.body || request.body_stream)) {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body_stream) {
      streamed.stream = &*request.body_stream;
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_body_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &streamed);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_body_seek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &streamed);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body_stream->length));
    } else if (request.body) {
      // Curl keeps only the pointer; the request outlives this blocking call, so no copy is
      // needed.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (request.method == "POST") {
      // Without explicit empty fields, curl would ask its default read callback for the body,
      // which reads standard input.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }

    curl_slist* list = nullptr;
    for (const auto& hd : request.headers) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      const std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
      list = curl_slist_append(list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    list = curl_slist_append(list, "Expect:");
    // Curl does not copy the list, so it may be freed only after the transfer.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    const CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    // errbuf dies with this call while the handle lives on in the pool, so the pointer must not
    // stay behind.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

    // Comes before the general check, because an abort by on_body reaches us as an ordinary write
    // error.
    if (rc == CURLE_FILESIZE_EXCEEDED || ex.too_large) {
      return std::unexpected(HttpFailure{HttpFailureKind::BodyTooLarge,
                                         fmt::format("response body exceeds the {} byte cap", request.body_cap)});
    }
    if (rc != CURLE_OK) {
      // The buffer holds the more specific message when curl wrote one; the generic text for the
      // code is the fallback.
      const std::string library = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      return std::unexpected(
          HttpFailure{ex.head_done ? HttpFailureKind::Body : HttpFailureKind::Request,
                      detail::describe_http_failure(library, cause_of(rc), request.url)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse out;
    out.status = static_cast<std::uint16_t>(status);
    out.headers = std::move(ex.headers);
    out.body = std::move(ex.body);
    return out;
  }

  // The most recently used handle first: it is the likeliest to hold a warm connection.
  CURL* take_handle() const {
    // The lock covers only the list. A new handle is made outside it, so other threads do not wait
    // for that.
    CURL* h = idle_.with([](std::vector<CURL*>& handles) -> CURL* {
      if (handles.empty()) return nullptr;
      CURL* last = handles.back();
      handles.pop_back();
      return last;
    });
    return h != nullptr ? h : curl_easy_init();
  }

  void give_back(CURL* h) const {
    const bool kept = idle_.with([h](std::vector<CURL*>& handles) {
      // With 16 handles already idle the next one is closed, after the lock is released. This
      // limits idle handles, not requests in flight.
      if (handles.size() >= kMaxIdleHandles) return false;
      handles.push_back(h);
      return true;
    });
    if (!kept) curl_easy_cleanup(h);
  }

  using ShareLocks = std::array<std::mutex, CURL_LOCK_DATA_LAST>;
  // The access mode is ignored, so readers of one kind of data also exclude each other; different
  // kinds do not.
  static void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    (*static_cast<ShareLocks*>(user))[data].lock();
  }
  static void unlock_share(CURL*, curl_lock_data data, void* user) { (*static_cast<ShareLocks*>(user))[data].unlock(); }

  const HttpClientSettings settings_;
  const std::string ca_pem_;
  const std::string ca_path_;
  CURLSH* const share_;
  ShareLocks share_locks_;
  // Mutable because send is const and still takes handles out and puts them back.
  mutable NamedMutex<std::vector<CURL*>> idle_{"http handle pool lock"};
};

// The folder of hashed CA certificates libcurl was built to trust, if any.
std::string default_ca_path() {
  CURL* h = curl_easy_init();
  if (h == nullptr) return {};
  char* path = nullptr;
  std::string out;
  // The text is copied before the handle is closed.
  if (curl_easy_getinfo(h, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) out = path;
  curl_easy_cleanup(h);
  return out;
}

}  // namespace

Result<std::shared_ptr<HttpClient>> build_curl_http_client(const HttpClientSettings& settings) {
  // Must come first: the calls below that create handles and the share object rely on the global
  // setup.
  if (auto ready = curl_global_ready(); !ready) return std::unexpected(ready.error());
  std::string ca_pem;
  std::string ca_path;
  if (settings.extra_ca_file) {
    auto pem = read_ca_file(*settings.extra_ca_file);
    if (!pem) return std::unexpected(pem.error());
    ca_pem = std::move(*pem);
    ca_path = default_ca_path();
  }
  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail(ErrorKind::Internal, "curl_share_init failed");
  // From here the client owns the share object.
  return std::make_shared<CurlHttpClient>(settings, std::move(ca_pem), std::move(ca_path), share);
}

}  // namespace qv::platform
