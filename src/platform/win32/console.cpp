// The command line as the system holds it (UTF-16), split by the shell's own
// rules and turned into UTF-8; standard output and error in binary mode, so
// that "\n" stays one byte, and the console told to show UTF-8.
#include "platform/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>

#include "platform/win32/win32_text.h"

namespace ky::platform {

std::vector<std::string> console_arguments(int /*argc*/, char** /*argv*/) {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::to_utf8(words[i]));
  ::LocalFree(words);
  return arguments;
}

}  // namespace ky::platform
