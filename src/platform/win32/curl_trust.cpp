// On Windows libcurl speaks TLS through Schannel, which checks the server's
// certificate only when asked, and not at all under Wine. So every response
// head is held until the client has checked the connection's certificate
// itself: the chain built against the system's stores must carry no error
// (Wine's SSL policy lets a chain that ends at an unknown root through, with
// only the chain's own status telling), and the SSL policy must accept it
// for the host name.
#include "platform/curl/curl_trust.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>
#include <schannel.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/win32/win32_text.h"

namespace ky::platform::curl_trust {
namespace {

struct CertificateDeleter {
  void operator()(const CERT_CONTEXT* certificate) const { ::CertFreeCertificateContext(certificate); }
};
struct ChainDeleter {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};

}  // namespace

void configure(CURL* handle) {
  // Schannel hands over small records: with libcurl's default 16 KiB buffer
  // a transfer runs at well under half the speed it reaches with this one.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
}

Outcome<void> check_connection(CURL* handle, std::string_view host) {
  if (host.empty()) return fail("no host to check the server's certificate against");
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    return fail("the connection's TLS session cannot be examined");
  }
  auto* context = static_cast<CtxtHandle*>(session->internals);
  const CERT_CONTEXT* received = nullptr;
  const SECURITY_STATUS queried = ::QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
  if (queried != SEC_E_OK || received == nullptr) {
    return fail(fmt::format("the server's certificate cannot be read: {}",
                            win32::error_text(static_cast<DWORD>(queried))));
  }
  const std::unique_ptr<const CERT_CONTEXT, CertificateDeleter> certificate(received);

  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore, &chain_para, 0,
                                 nullptr, &built)) {
    return fail(fmt::format("the server's certificate chain cannot be built: {}", win32::last_error_text()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(built);
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    return fail(fmt::format("the server's certificate is not trusted (chain status 0x{:X})",
                            chain->TrustStatus.dwErrorStatus));
  }

  std::wstring server_name = win32::to_wide(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
    return fail(fmt::format("the server's certificate cannot be checked: {}", win32::last_error_text()));
  }
  if (status.dwError != 0) {
    return fail(fmt::format("the server's certificate is not valid for {} (policy status 0x{:08X}: {})", host,
                            status.dwError, win32::error_text(status.dwError)));
  }
  return {};
}

}  // namespace ky::platform::curl_trust
