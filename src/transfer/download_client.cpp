#include "transfer/download_client.h"

#include <fmt/format.h>

#include "config/url.h"

namespace ky::transfer {
namespace {

std::uint16_t default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 443;
}

Outcome<platform::AddressOverride> ipv4_override(std::string_view download_url, platform::Resolver& resolver) {
  auto url = url::parse(download_url);
  if (!url) return fail(fmt::format("No se pudo interpretar la URL de descarga: {}", url.error()));
  if (!url->host || url->host->empty()) return fail("La URL de descarga no contiene un servidor.");
  const std::string& host = *url->host;
  const std::uint16_t port = url->port.value_or(default_port(url->scheme));
  // The resolver takes IPv6 literals without their brackets.
  std::string_view lookup = host;
  if (lookup.size() >= 2 && lookup.front() == '[' && lookup.back() == ']') lookup = lookup.substr(1, lookup.size() - 2);
  auto resolved = resolver.resolve(lookup, port);
  if (!resolved) return fail(fmt::format("Windows no pudo resolver {}: {}", host, resolved.error()));
  platform::AddressOverride pin{host, port, {}};
  for (const auto& address : *resolved) {
    if (address.family == platform::ResolvedAddress::Family::ipv4) pin.ipv4_addresses.push_back(address.text);
  }
  if (pin.ipv4_addresses.empty()) return fail(fmt::format("Windows no encontró una dirección IPv4 para {}.", host));
  return pin;
}

}  // namespace

ClientPorts system_client_ports() {
  return ClientPorts{platform::system_resolver(), platform::system_https_client_factory()};
}

std::string download_user_agent(const config::RuntimeInstallerConfig& config) {
  return fmt::format("KyArvendel-Installer/{} (Windows)", config.client_version);
}

Outcome<std::unique_ptr<platform::HttpsClient>> build_download_client(bool ipv4_only,
                                                                      const config::RuntimeInstallerConfig& config,
                                                                      const ClientPorts& ports) {
  platform::HttpsClientSettings settings{download_user_agent(config), std::nullopt};
  if (ipv4_only) {
    auto pin = ipv4_override(config.download_url, ports.resolver);
    if (!pin) return fail(pin.error());
    settings.address_override = std::move(*pin);
  }
  auto client = ports.factory.create(settings);
  if (!client) return fail(fmt::format("No se pudo preparar la conexión HTTPS: {}", client.error()));
  return std::move(*client);
}

Outcome<std::unique_ptr<platform::HttpsClient>> build_download_client(bool ipv4_only) {
  return build_download_client(ipv4_only, config::runtime_config(), system_client_ports());
}

}  // namespace ky::transfer
