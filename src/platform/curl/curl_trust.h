#pragma once
// What the libcurl HTTPS client leaves to each system: where the trust
// anchors come from, and a check of the server's certificate chain made by
// the client itself, for systems whose TLS library does not check it (or
// checks it only when asked).
#include <curl/curl.h>

#include <string_view>

#include "common/outcome.h"

namespace ky::platform::curl_trust {

// Called once per transfer handle, before the request is sent: the trust
// anchors, and any transfer setting this system's TLS needs.
void configure(CURL* handle);

// Called when a response head starts, before any of its body is taken: the
// certificate of the connection it came on must be valid for `host`, the
// host of the URL the transfer is at now (an IPv6 address without its
// brackets). An error ends the transfer with that text.
Outcome<void> check_connection(CURL* handle, std::string_view host);

}  // namespace ky::platform::curl_trust
