#pragma once
// The standalone uninstaller's executable, carried inside the programs that
// deploy it. Defined by a file the build generates; only the programs that
// link it (the installer and kyctl) have it.
#include <cstddef>
#include <span>

namespace ky::integration {

// The executable, unpacked on the first call (a few milliseconds) and kept
// for the life of the process; empty if the frame the build put in does not
// unpack (a broken build: the tests compare what is deployed with the built
// uninstaller).
std::span<const std::byte> embedded_uninstaller();

// The executable as the program carries it: one Zstandard frame.
std::span<const std::byte> embedded_uninstaller_frame();

}  // namespace ky::integration
