// A child for the launch tests: writes its current folder and the arguments
// it received, one per line in UTF-8, to "ky-child-report.txt" in its current
// folder (written under another name and renamed once closed, so that the
// name appears only on a complete report), then ends; given "--wait" it
// stays for a minute first, given "--exit-after-300-ms" that long.
#include <windows.h>
#include <shellapi.h>

#include <fstream>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size > 0 ? size - 1 : 0), '\0');
  if (size > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::wstring folder(32768, L'\0');
  folder.resize(::GetCurrentDirectoryW(static_cast<DWORD>(folder.size()), folder.data()));
  bool wait = false;
  bool short_wait = false;
  {
    std::ofstream report("ky-child-report.txt.part", std::ios::binary);
    report << utf8(folder.c_str()) << '\n';
    for (int i = 1; i < count; ++i) {
      report << utf8(words[i]) << '\n';
      wait = wait || std::wstring_view(words[i]) == L"--wait";
      short_wait = short_wait || std::wstring_view(words[i]) == L"--exit-after-300-ms";
    }
  }
  ::MoveFileExW(L"ky-child-report.txt.part", L"ky-child-report.txt", MOVEFILE_REPLACE_EXISTING);
  ::LocalFree(words);
  if (wait) ::Sleep(60000);
  if (short_wait) ::Sleep(300);
  return 0;
}
