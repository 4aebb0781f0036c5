#pragma once
// Where an archive entry lands inside the installation folder. The package
// comes from a server we do not control, so its paths are read the way
// Windows would read them, whatever system unpacks them: "/" and "\" both
// separate components, and drive, UNC and device prefixes are recognised.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ky::extraction {

// The components to append to the installation folder, in order. Prefixes,
// roots, empty and "." components are dropped. An empty list names the folder
// itself. nullopt refuses the entry: a ".." component anywhere, a NUL byte
// (which the system would take as the end of the path), or a component
// Windows reads as something else than a file of that name (a device such
// as CON or com1.txt, a trailing dot or space, a ':' naming a data stream,
// one of <>"|?* or a control character).
std::optional<std::vector<std::string_view>> destination_components(std::string_view entry_path);

// Why destination_components refuses `entry_path`, naming the component at
// fault, for the tool that builds packages; nullopt when it is accepted.
std::optional<std::string> refused_path_reason(std::string_view entry_path);

// A symbolic link may only point at its own folder or below it: a relative
// target without "..", drive, root or UNC prefix, and without NUL bytes. Every
// link that passes points inside the installation folder however the links
// of one archive chain together.
bool link_target_stays_below(std::string_view target);

}  // namespace ky::extraction
