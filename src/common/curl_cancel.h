// Ties a libcurl transfer to a Context: the transfer is abandoned within about a second of the
// context ending (libcurl asks its progress callback that often, also while nothing arrives).
// Header only, for the folders that already link libcurl.
#pragma once

#include <curl/curl.h>

#include "common/context.h"

namespace velmo {

inline int curlStillWanted(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->done() ? 1 : 0;
}

// `cancel` must outlive the transfer.
inline void cancelWith(CURL* easy, const Context* cancel) {
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &curlStillWanted);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, cancel);
}

}  // namespace velmo
