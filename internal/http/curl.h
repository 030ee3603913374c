// The libcurl border inside package http: the library loaded once with
// dlopen behind one typed table of entry points, RAII owners for its
// handles, and the one mapping of its failure codes to Error.
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include <memory>
#include <string_view>

#include "internal/errors/result.h"

namespace korvane::http {

// Every entry point this package calls, resolved once.
struct curlAPI {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_free) free;

  // The TLS library's session queries, when libcurl brought in OpenSSL;
  // null otherwise (the negotiated version and suite then stay empty).
  const char* (*ssl_get_version)(const void* ssl) = nullptr;
  const void* (*ssl_get_current_cipher)(const void* ssl) = nullptr;
  const char* (*ssl_cipher_get_name)(const void* cipher) = nullptr;
  int (*ssl_pending)(const void* ssl) = nullptr;
};

// The process's libcurl, loaded and initialised on the first call; later
// calls return the same table or the same error.
errors::Result<const curlAPI*> loadCurl();

// Loads the named library without touching the process's table (tests use
// it with a name that does not exist). The handle stays open on success.
errors::Result<const curlAPI*> loadCurlFrom(const char* soname);

struct easyDeleter {
  const curlAPI* api;
  void operator()(CURL* h) const { api->easy_cleanup(h); }
};
using easyHandle = std::unique_ptr<CURL, easyDeleter>;

struct multiDeleter {
  const curlAPI* api;
  void operator()(CURLM* h) const { api->multi_cleanup(h); }
};
using multiHandle = std::unique_ptr<CURLM, multiDeleter>;

struct slistDeleter {
  const curlAPI* api;
  void operator()(curl_slist* l) const { api->slist_free_all(l); }
};
using slistHandle = std::unique_ptr<curl_slist, slistDeleter>;

struct urlDeleter {
  const curlAPI* api;
  void operator()(CURLU* u) const { api->url_cleanup(u); }
};
using urlHandle = std::unique_ptr<CURLU, urlDeleter>;

// The one mapping of a transfer's CURLcode: the library's reason (the
// transfer's error buffer when it holds one, naming host, port and cause;
// else the code's generic text), wrapping ErrTimeout, ErrConnect or ErrTLS
// where the code is one of those.
errors::Error curlError(const curlAPI& api, CURLcode code, std::string_view errbuf);

}  // namespace korvane::http
