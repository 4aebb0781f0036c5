// The command line as the system holds it (UTF-16), split by the shell's own
// rules and turned into UTF-8; standard output and error in binary mode, so
// that "\n" stays one byte, and the console told to show UTF-8 until the
// program ends, when it gets back the code page it had: the console belongs
// to whoever started us, and a cmd.exe left in UTF-8 shows its own programs'
// accents wrongly.
#include "platform/console.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

UINT console_code_page_before = 0;

void restore_console_code_page() { ::SetConsoleOutputCP(console_code_page_before); }

}  // namespace

std::vector<std::string> console_arguments(int /*argc*/, char** /*argv*/) {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  const UINT before = ::GetConsoleOutputCP();
  // No console (0), or a second call: nothing to put back, or already set.
  if (before != 0 && before != CP_UTF8 && console_code_page_before == 0) {
    console_code_page_before = before;
    std::atexit(restore_console_code_page);
  }
  ::SetConsoleOutputCP(CP_UTF8);
  std::vector<std::string> arguments;
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (words == nullptr) return arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(win32::to_utf8(words[i]));
  ::LocalFree(words);
  return arguments;
}

bool standard_error_is_terminal() {
  const HANDLE error = ::GetStdHandle(STD_ERROR_HANDLE);
  return error != nullptr && error != INVALID_HANDLE_VALUE && ::GetFileType(error) == FILE_TYPE_CHAR;
}

}  // namespace ky::platform
