// libcurl, loaded on first use. Linked in, it would bring its thirty-odd
// libraries (TLS, Kerberos, LDAP, IDN …) into every run of the agent,
// including -check and the local mode, which never speak HTTP: on a router
// that is most of the start-up time and resident memory.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace cloud {

struct CurlLib {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The library, loaded and globally initialised once per process (it stays
// loaded), or why it cannot be: the same answer on every call.
[[nodiscard]] base::Result<const CurlLib*> Curl();

}  // namespace cloud
