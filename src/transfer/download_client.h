#pragma once
// The HTTPS client for the package server, in its normal form or pinned to
// the host's IPv4 addresses (the IPv4 compatibility route).
#include <memory>

#include "common/outcome.h"
#include "config/runtime_config.h"
#include "platform/https_client.h"
#include "platform/resolver.h"

namespace ky::transfer {

// What a client is made of; tests swap in their own resolver or factory.
struct ClientPorts {
  platform::Resolver& resolver;
  platform::HttpsClientFactory& factory;
};

ClientPorts system_client_ports();

// "KyArvendel-Installer/{clientVersion} (Windows)".
std::string download_user_agent(const config::RuntimeInstallerConfig& config);

// Builds a client with the configuration's user agent. With `ipv4_only`, the
// host of `downloadUrl` is resolved now and pinned to its IPv4 addresses.
// Writes no log line: callers log the failure texts.
Outcome<std::unique_ptr<platform::HttpsClient>> build_download_client(bool ipv4_only,
                                                                      const config::RuntimeInstallerConfig& config,
                                                                      const ClientPorts& ports);
// The same with the process's configuration and the system's ports.
Outcome<std::unique_ptr<platform::HttpsClient>> build_download_client(bool ipv4_only);

}  // namespace ky::transfer
