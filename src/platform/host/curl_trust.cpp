// On the host, OpenSSL (through libcurl) checks the chain and the name
// itself. The trust anchors are the system store, plus the file named by
// SSL_CERT_FILE when it is set, the way OpenSSL programs let a user add one.
// libcurl's own file setting would replace the system bundle, so the
// system's hashed directory stays in use beside it.
#include "platform/curl/curl_trust.h"

#include <cstdlib>
#include <string>

namespace ky::platform::curl_trust {
namespace {

struct TrustSettings {
  std::string extra_file;
  std::string system_directory;
};

// Read at each transfer, so a variable set by the program itself counts.
TrustSettings trust_settings() {
  TrustSettings found;
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') found.extra_file = file;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  found.system_directory = info != nullptr && info->capath != nullptr ? info->capath : "/etc/ssl/certs";
  return found;
}

}  // namespace

void configure(CURL* handle) {
  const TrustSettings trust = trust_settings();
  if (trust.extra_file.empty()) return;
  // libcurl keeps its own copies of both texts.
  curl_easy_setopt(handle, CURLOPT_CAINFO, trust.extra_file.c_str());
  curl_easy_setopt(handle, CURLOPT_CAPATH, trust.system_directory.c_str());
}

Outcome<void> check_connection(CURL* /*handle*/, std::string_view /*host*/) { return {}; }

}  // namespace ky::platform::curl_trust
