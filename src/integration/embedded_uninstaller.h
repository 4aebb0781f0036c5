#pragma once
// The standalone uninstaller's executable, carried inside the programs that
// deploy it. Defined by a file the build generates; only the programs that
// link it (the installer and kyctl) have it.
#include <cstddef>
#include <span>

namespace ky::integration {

std::span<const std::byte> embedded_uninstaller();

}  // namespace ky::integration
