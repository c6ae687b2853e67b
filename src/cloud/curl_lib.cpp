/*
 * Loads libcurl at run time with dlopen and fills a static table of function pointers, one for
 * each call the client makes. load resolves every symbol in order and runs the global
 * initialisation only once all of them are found. Curl keeps load's result in a function-local
 * static, so the loading and any error happen once per process.
 */
#include "cloud/curl_lib.h"

#include <dlfcn.h>

#include "base/format.h"

namespace cloud {

namespace {

// The soname of every libcurl with the multi_poll call this client relies on.
constexpr const char* kSoname = "libcurl.so.4";

template <typename Fn>
bool resolve(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(handle, name));
  return fn != nullptr;
}

base::Result<const CurlLib*> load() {
  // RTLD_NOW resolves the library's own symbols at open time, so a broken library fails here and
  // not in the middle of a transfer; RTLD_LOCAL keeps its symbols out of the global namespace.
  void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return base::Fail(base::Errorf("load libcurl: %s", dlerror()));
  static CurlLib lib;
  decltype(&curl_global_init) global_init = nullptr;
  const char* missing = nullptr;
  // Once one lookup fails, the later ones are skipped, so the error names the first missing
  // function.
  auto need = [&](const char* name, auto& fn) {
    if (missing == nullptr && !resolve(h, name, fn)) missing = name;
  };
  need("curl_global_init", global_init);
  need("curl_easy_init", lib.easy_init);
  need("curl_easy_setopt", lib.easy_setopt);
  need("curl_easy_getinfo", lib.easy_getinfo);
  need("curl_easy_cleanup", lib.easy_cleanup);
  need("curl_easy_strerror", lib.easy_strerror);
  need("curl_multi_init", lib.multi_init);
  need("curl_multi_add_handle", lib.multi_add_handle);
  need("curl_multi_remove_handle", lib.multi_remove_handle);
  need("curl_multi_perform", lib.multi_perform);
  need("curl_multi_poll", lib.multi_poll);
  need("curl_multi_info_read", lib.multi_info_read);
  need("curl_multi_cleanup", lib.multi_cleanup);
  need("curl_multi_strerror", lib.multi_strerror);
  need("curl_slist_append", lib.slist_append);
  need("curl_slist_free_all", lib.slist_free_all);
  if (missing != nullptr)
    return base::Fail(base::Errorf("load libcurl: %s has no %s", kSoname, missing));
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return base::Fail(base::Errorf("load libcurl: global init failed (%d)", static_cast<int>(rc)));
  return &lib;
}

}  // namespace

base::Result<const CurlLib*> Curl() {
  static const base::Result<const CurlLib*> lib = load();
  return lib;
}

}  // namespace cloud
