// On Windows libcurl speaks TLS through Schannel, which checks the server's
// certificate only when asked, and not at all under Wine. So every response
// head is held until the client has checked the connection's certificate
// itself: the chain built against the system's stores must carry no error
// (Wine's SSL policy lets a chain that ends at an unknown root through, with
// only the chain's own status telling), and the SSL policy must accept it
// for the host name. Revocation is checked as browsers check it: a revoked
// certificate is refused, a revocation server out of reach is not a reason
// to fail. Requests go through the proxy the user set in Windows' settings
// (unless https_proxy names one), which libcurl does not read itself.
#include "platform/curl/curl_trust.h"

#include <windows.h>
#define SECURITY_WIN32
#include <security.h>
#include <wincrypt.h>
#include <schannel.h>
#include <winhttp.h>

#include <cstdlib>
#include <memory>
#include <optional>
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

// The proxy of the user's Windows settings, when one is set by hand:
// libcurl's proxy text and its list of hosts reached without it.
struct SystemProxy {
  std::string proxy;
  std::string bypass;
};

// "https=host:port;http=..." or one "host:port" for every scheme.
std::string https_proxy_of(std::wstring_view list) {
  std::string fallback;
  while (!list.empty()) {
    const auto end = std::min(list.find_first_of(L"; "), list.size());
    const std::wstring_view entry = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    if (entry.empty()) continue;
    const auto equals = entry.find(L'=');
    if (equals == std::wstring_view::npos) {
      if (fallback.empty()) fallback = win32::to_utf8(entry);
    } else if (entry.substr(0, equals) == L"https") {
      return win32::to_utf8(entry.substr(equals + 1));
    }
  }
  return fallback;
}

// Windows' "*.example.com;<local>" as libcurl's ".example.com,localhost".
std::string bypass_of(std::wstring_view list) {
  std::string hosts;
  while (!list.empty()) {
    const auto end = std::min(list.find_first_of(L"; "), list.size());
    std::wstring_view entry = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    std::string host;
    if (entry == L"<local>") {
      host = "localhost,127.0.0.1,::1";
    } else {
      if (entry.starts_with(L"*.")) entry.remove_prefix(1);
      if (entry.empty() || entry.find(L'*') != std::wstring_view::npos) continue;
      host = win32::to_utf8(entry);
    }
    hosts += (hosts.empty() ? "" : ",") + host;
  }
  return hosts;
}

std::optional<SystemProxy> system_proxy() {
  // Loaded from the system folder when first asked for, as winhttp is
  // needed for nothing else.
  using ReadSettings = BOOL(WINAPI*)(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG*);
  static const auto read_settings = [] {
    HMODULE library = ::LoadLibraryExW(L"winhttp.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    return library == nullptr ? ReadSettings{}
                              : reinterpret_cast<ReadSettings>(reinterpret_cast<void*>(
                                    ::GetProcAddress(library, "WinHttpGetIEProxyConfigForCurrentUser")));
  }();
  if (read_settings == nullptr) return std::nullopt;
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
  if (!read_settings(&settings)) return std::nullopt;
  SystemProxy found;
  if (settings.lpszProxy != nullptr) found.proxy = https_proxy_of(settings.lpszProxy);
  if (settings.lpszProxyBypass != nullptr) found.bypass = bypass_of(settings.lpszProxyBypass);
  for (wchar_t* text : {settings.lpszProxy, settings.lpszProxyBypass, settings.lpszAutoConfigUrl}) {
    if (text != nullptr) ::GlobalFree(text);
  }
  if (found.proxy.empty()) return std::nullopt;
  return found;
}

bool proxy_named_by_environment() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0') return true;
  }
  return false;
}

}  // namespace

void configure(CURL* handle) {
  // Schannel hands over small records: with libcurl's default 16 KiB buffer
  // a transfer runs at well under half the speed it reaches with this one.
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
  // Schannel checks revocation strictly unless told otherwise: where the
  // revocation servers cannot be reached every download would fail.
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  if (!proxy_named_by_environment()) {
    if (const auto proxy = system_proxy()) {
      // libcurl keeps its own copies of both texts.
      curl_easy_setopt(handle, CURLOPT_PROXY, proxy->proxy.c_str());
      if (!proxy->bypass.empty()) curl_easy_setopt(handle, CURLOPT_NOPROXY, proxy->bypass.c_str());
    }
  }
}

Outcome<void> check_connection(CURL* handle, std::string_view host) {
  if (host.empty()) return fail("No se pudo comprobar el certificado del servidor: la dirección no tiene servidor.");
  const curl_tlssessioninfo* session = nullptr;
  if (curl_easy_getinfo(handle, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || session == nullptr ||
      session->backend != CURLSSLBACKEND_SCHANNEL || session->internals == nullptr) {
    return fail("No se pudo comprobar el certificado del servidor: la sesión TLS no se puede examinar.");
  }
  auto* context = static_cast<CtxtHandle*>(session->internals);
  const CERT_CONTEXT* received = nullptr;
  const SECURITY_STATUS queried = ::QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received);
  if (queried != SEC_E_OK || received == nullptr) {
    return fail(fmt::format("No se pudo leer el certificado del servidor: {}",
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
  // Two chains: one that asks about revocation, for a revoked certificate
  // alone (revocation that could not be learned, no answer from its server,
  // is let through, as browsers do), and one that does not, for the trust
  // and the name: a policy told about unknown revocation answers with that
  // first (Wine does, even for a name that does not match) and hides the
  // rest.
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (::CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore, &chain_para,
                                CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT, nullptr, &built)) {
    const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> revocation(built);
    if ((revocation->TrustStatus.dwErrorStatus & CERT_TRUST_IS_REVOKED) != 0) {
      return fail(fmt::format("El certificado del servidor fue revocado (estado de la cadena 0x{:X}).",
                              revocation->TrustStatus.dwErrorStatus));
    }
  }
  built = nullptr;
  if (!::CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore, &chain_para, 0, nullptr,
                                 &built)) {
    return fail(fmt::format("No se pudo comprobar la cadena de certificados del servidor: {}", win32::last_error_text()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(built);
  if (chain->TrustStatus.dwErrorStatus != CERT_TRUST_NO_ERROR) {
    return fail(fmt::format("El certificado del servidor no es de confianza (estado de la cadena 0x{:X}).",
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
    return fail(fmt::format("No se pudo comprobar el certificado del servidor: {}", win32::last_error_text()));
  }
  if (status.dwError != 0) {
    return fail(fmt::format("El certificado del servidor no es válido para {}: {}", host,
                            win32::error_text(status.dwError)));
  }
  return {};
}

}  // namespace ky::platform::curl_trust
