#pragma once
// What a command-line program of ours gets from the system at start: its
// arguments as UTF-8 (Windows hands them over as UTF-16, and the narrow
// `argv` there is in the ANSI code page), and standard output and error
// that carry UTF-8 bytes unchanged (no line-ending translation).
#include <string>
#include <vector>

namespace ky::platform {

// The arguments after the program's own name.
std::vector<std::string> console_arguments(int argc, char** argv);

// Whether standard error is a terminal (a console on Windows), where a line
// may be redrawn in place; a pipe or a file gets plain lines.
bool standard_error_is_terminal();

}  // namespace ky::platform
