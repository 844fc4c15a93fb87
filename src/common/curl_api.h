// libcurl's calls that the program makes, bound on the first request instead of by the loader:
// the window's start makes no request, and libcurl pulls in a dozen libraries of its own (TLS,
// LDAP, SSH, RTMP, Kerberos). The folders that make requests share this one table; its header
// gives only the types.
#pragma once

#include <curl/curl.h>

#include "common/result.h"

namespace velmo {

struct CurlApi {
  CURLcode (*global_init)(long flags) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  CURLU* (*url)() = nullptr;
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  void (*url_cleanup)(CURLU*) = nullptr;
  void (*free)(void*) = nullptr;
};

// The system's libcurl, loaded and globally initialised once for the life of the process; the
// error (the library missing or lacking a call) is given again to every later asker.
const Result<const CurlApi*>& curlApi();

// The same from the library named `soname`, every time anew (each returned table is kept).
Result<const CurlApi*> loadCurlApi(const char* soname);

}  // namespace velmo
