/*
 * Binds libcurl at run time and keeps one function table for the process, so a host without the
 * library gets an error from the first request instead of a program that cannot start. loadCurl
 * runs loadCurlFrom once and remembers the outcome, good or bad. curlError uses the loaded table
 * to turn a transfer's result code into an Error that callers can match by kind.
 */
#include "internal/http/curl.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "internal/dynlib/dynlib.h"
#include "internal/http/http.h"

namespace korvane::http {

const errors::Error ErrUnavailable("http: libcurl is not available");

namespace {

// Set only after a successful loadCurl, so that Loaded can answer without starting a load itself.
std::atomic<bool> loaded{false};

// Wraps ErrUnavailable so that callers can match it whatever the reason in the text.
errors::Error unavailable(std::string_view why) {
  return errors::Error(
      fmt::format("http: libcurl is not available (install the libcurl4 package): {}", why),
      {ErrUnavailable});
}

}  // namespace

errors::Result<const curlAPI*> loadCurlFrom(const char* soname) {
  auto opened = dynlib::Open(soname);
  if (!opened.ok()) return unavailable(opened.error().Text());
  void* lib = *opened;
  auto api = std::make_unique<curlAPI>();
// A missing symbol returns from loadCurlFrom at once, so a table that is handed out has each
// libcurl entry bound; api frees a half-filled one.
#define KORVANE_CURL_SYM(field, name)                                   \
  if (auto bound = dynlib::Bind(lib, #name, api->field); !bound.ok()) { \
    return unavailable(bound.error().Text());                           \
  }
  KORVANE_CURL_SYM(global_init, curl_global_init)
  KORVANE_CURL_SYM(easy_init, curl_easy_init)
  KORVANE_CURL_SYM(easy_cleanup, curl_easy_cleanup)
  KORVANE_CURL_SYM(easy_setopt, curl_easy_setopt)
  KORVANE_CURL_SYM(easy_getinfo, curl_easy_getinfo)
  KORVANE_CURL_SYM(easy_strerror, curl_easy_strerror)
  KORVANE_CURL_SYM(multi_init, curl_multi_init)
  KORVANE_CURL_SYM(multi_cleanup, curl_multi_cleanup)
  KORVANE_CURL_SYM(multi_add_handle, curl_multi_add_handle)
  KORVANE_CURL_SYM(multi_remove_handle, curl_multi_remove_handle)
  KORVANE_CURL_SYM(multi_perform, curl_multi_perform)
  KORVANE_CURL_SYM(multi_poll, curl_multi_poll)
  KORVANE_CURL_SYM(multi_info_read, curl_multi_info_read)
  KORVANE_CURL_SYM(multi_strerror, curl_multi_strerror)
  KORVANE_CURL_SYM(slist_append, curl_slist_append)
  KORVANE_CURL_SYM(slist_free_all, curl_slist_free_all)
  KORVANE_CURL_SYM(url, curl_url)
  KORVANE_CURL_SYM(url_cleanup, curl_url_cleanup)
  KORVANE_CURL_SYM(url_set, curl_url_set)
  KORVANE_CURL_SYM(url_get, curl_url_get)
  KORVANE_CURL_SYM(url_strerror, curl_url_strerror)
  KORVANE_CURL_SYM(free, curl_free)
#undef KORVANE_CURL_SYM
  // libcurl links the TLS library itself; reach it only if it is already
  // in the process that way, never load a second one.
  if (void* ssl = dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); ssl != nullptr) {
    if (!dynlib::Bind(ssl, "SSL_get_version", api->ssl_get_version).ok() ||
        !dynlib::Bind(ssl, "SSL_get_current_cipher", api->ssl_get_current_cipher).ok() ||
        !dynlib::Bind(ssl, "SSL_CIPHER_get_name", api->ssl_cipher_get_name).ok()) {
      // captureTLS in http.cc tests this pointer alone before it uses the three, so clearing it
      // switches off the group even if another was bound.
      api->ssl_get_version = nullptr;
    }
    // Bound apart from the other three, since the check for leftover bytes needs neither version
    // nor cipher.
    if (!dynlib::Bind(ssl, "SSL_pending", api->ssl_pending).ok()) api->ssl_pending = nullptr;
  }
  // Runs after the bindings, as a failure is described through easy_strerror.
  if (CURLcode rc = api->global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return unavailable(fmt::format("initialising: {}", api->easy_strerror(rc)));
  }
  // The library stays loaded for the life of the process.
  return api.release();
}

errors::Result<const curlAPI*> loadCurl() {
  static std::once_flag once;
  static std::optional<errors::Result<const curlAPI*>> result;
  // call_once makes parallel first callers wait for one load. A failure is kept too, so installing
  // the library later has no effect on a running process.
  std::call_once(once, [] {
    result.emplace(loadCurlFrom("libcurl.so.4"));
    if (result->ok()) loaded.store(true);
  });
  return *result;
}

bool Loaded() { return loaded.load(); }

const errors::Error ErrTimeout("http: timed out");
const errors::Error ErrConnect("http: could not connect");
const errors::Error ErrTLS("http: TLS failed");

namespace {

// The sentinel of a code callers tell apart, or null.
const errors::Error* kindOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return &ErrTimeout;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return &ErrConnect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return &ErrTLS;
    // A code outside these groups, such as CURLE_GOT_NOTHING, has no sentinel; curlError then
    // returns its text without wrapping one.
    default:
      return nullptr;
  }
}

}  // namespace

errors::Error curlError(const curlAPI& api, CURLcode code, std::string_view errbuf) {
  std::string text = !errbuf.empty() ? std::string(errbuf) : std::string(api.easy_strerror(code));
  if (const errors::Error* kind = kindOf(code)) return errors::Error(std::move(text), {*kind});
  return errors::Error(std::move(text));
}

}  // namespace korvane::http
