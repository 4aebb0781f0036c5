// Windows checks every use of a file handle against the rights the handle
// was opened with and refuses the rest with "access denied"; Wine checks
// none, so a port that opens a handle with too few rights passes every
// other test here and fails on every player's machine. These tests swap the
// ports' file calls for ones that do what Windows does: each handle keeps
// the rights it was opened with (generic rights mapped as the file system
// maps them), and each use is held against the rights the table below says
// it needs. A use without them fails with ERROR_ACCESS_DENIED and is named
// in the test's failure.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/file_removal.h"
#include "platform/path_resolution.h"
#include "platform/unpack_file_system.h"
#include "platform/win32/system_calls.h"
#include "removal/path_removal.h"
#include "securelog/log_reader.h"
#include "securelog/secure_log.h"
#include "unpack_in_memory.h"

namespace ky {
namespace {

namespace fs = std::filesystem;
using platform::win32::SystemCalls;
using platform::win32::system_calls;

// What each use needs, from the documentation of each call and of the
// information classes (MS-FSCC 2.4 and 2.5, NtQueryInformationFile,
// NtSetInformationFile). "Any of" where one of several rights will do.
struct Need {
  const char* use;
  DWORD any_of;
};
constexpr Need read_data{"ReadFile", FILE_READ_DATA};
constexpr Need write_data{"WriteFile", FILE_WRITE_DATA | FILE_APPEND_DATA};
constexpr Need flush{"FlushFileBuffers", FILE_WRITE_DATA | FILE_APPEND_DATA};
constexpr Need size_query{"GetFileSizeEx", FILE_READ_ATTRIBUTES};
constexpr Need by_handle_query{"GetFileInformationByHandle", FILE_READ_ATTRIBUTES};
constexpr Need times_set{"SetFileTime", FILE_WRITE_ATTRIBUTES};

Need query_need(FILE_INFO_BY_HANDLE_CLASS kind) {
  switch (kind) {
    case FileIdBothDirectoryInfo:
    case FileIdBothDirectoryRestartInfo:
    case FileFullDirectoryInfo:
    case FileFullDirectoryRestartInfo:
    case FileIdExtdDirectoryInfo:
    case FileIdExtdDirectoryRestartInfo:
      return {"GetFileInformationByHandleEx(listing)", FILE_LIST_DIRECTORY};
    case FileAttributeTagInfo: return {"GetFileInformationByHandleEx(FileAttributeTagInfo)", FILE_READ_ATTRIBUTES};
    case FileBasicInfo: return {"GetFileInformationByHandleEx(FileBasicInfo)", FILE_READ_ATTRIBUTES};
    case FileStandardInfo: return {"GetFileInformationByHandleEx(FileStandardInfo)", FILE_READ_ATTRIBUTES};
    default: return {"GetFileInformationByHandleEx", FILE_READ_ATTRIBUTES};
  }
}

Need set_need(FILE_INFO_BY_HANDLE_CLASS kind) {
  switch (kind) {
    case FileBasicInfo: return {"SetFileInformationByHandle(FileBasicInfo)", FILE_WRITE_ATTRIBUTES};
    case FileEndOfFileInfo: return {"SetFileInformationByHandle(FileEndOfFileInfo)", FILE_WRITE_DATA};
    case FileAllocationInfo: return {"SetFileInformationByHandle(FileAllocationInfo)", FILE_WRITE_DATA};
    case FileDispositionInfo: return {"SetFileInformationByHandle(FileDispositionInfo)", DELETE};
    case FileRenameInfo: return {"SetFileInformationByHandle(FileRenameInfo)", DELETE};
    default: return {"SetFileInformationByHandle", FILE_WRITE_ATTRIBUTES};
  }
}

// Generic rights as the file system maps them on every handle.
DWORD specific_rights(DWORD asked) {
  DWORD rights = asked & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL | MAXIMUM_ALLOWED);
  if ((asked & GENERIC_READ) != 0) rights |= FILE_GENERIC_READ;
  if ((asked & GENERIC_WRITE) != 0) rights |= FILE_GENERIC_WRITE;
  if ((asked & GENERIC_EXECUTE) != 0) rights |= FILE_GENERIC_EXECUTE;
  if ((asked & (GENERIC_ALL | MAXIMUM_ALLOWED)) != 0) rights |= FILE_ALL_ACCESS;
  return rights;
}

struct Ledger {
  std::mutex mutex;
  std::map<HANDLE, DWORD> rights;
  std::vector<std::string> refused;
  SystemCalls real;
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

void opened(HANDLE handle, DWORD asked) {
  if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
  const std::lock_guard lock(ledger().mutex);
  ledger().rights[handle] = specific_rights(asked);
}

// Whether `handle` may be used as `need` says; a refusal is recorded and
// answered as Windows answers it.
bool allowed(HANDLE handle, const Need& need) {
  const std::lock_guard lock(ledger().mutex);
  const auto found = ledger().rights.find(handle);
  // A handle the ports did not open through the table (the console, a
  // pipe) is not ours to judge.
  if (found == ledger().rights.end()) return true;
  if ((found->second & need.any_of) != 0) return true;
  ledger().refused.push_back(fmt::format("{} needs 0x{:x}, the handle has 0x{:x}", need.use, need.any_of, found->second));
  ::SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

HANDLE WINAPI checked_create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                             DWORD flags, HANDLE template_file) {
  HANDLE handle = ledger().real.create_file(path, access, share, security, disposition, flags, template_file);
  opened(handle, access);
  return handle;
}
HANDLE WINAPI checked_reopen(HANDLE original, DWORD access, DWORD share, DWORD flags) {
  HANDLE handle = ledger().real.reopen_file(original, access, share, flags);
  opened(handle, access);
  return handle;
}
BOOL WINAPI checked_read(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED at) {
  return allowed(handle, read_data) && ledger().real.read_file(handle, buffer, size, got, at);
}
BOOL WINAPI checked_write(HANDLE handle, LPCVOID data, DWORD size, LPDWORD put, LPOVERLAPPED at) {
  return allowed(handle, write_data) && ledger().real.write_file(handle, data, size, put, at);
}
BOOL WINAPI checked_size(HANDLE handle, PLARGE_INTEGER size) {
  return allowed(handle, size_query) && ledger().real.get_file_size(handle, size);
}
BOOL WINAPI checked_information(HANDLE handle, LPBY_HANDLE_FILE_INFORMATION info) {
  return allowed(handle, by_handle_query) && ledger().real.get_file_information(handle, info);
}
BOOL WINAPI checked_information_ex(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  return allowed(handle, query_need(kind)) && ledger().real.get_file_information_ex(handle, kind, info, size);
}
BOOL WINAPI checked_set_information(HANDLE handle, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info, DWORD size) {
  return allowed(handle, set_need(kind)) && ledger().real.set_file_information(handle, kind, info, size);
}
BOOL WINAPI checked_times(HANDLE handle, const FILETIME* created, const FILETIME* accessed, const FILETIME* written) {
  return allowed(handle, times_set) && ledger().real.set_file_time(handle, created, accessed, written);
}
BOOL WINAPI checked_flush(HANDLE handle) { return allowed(handle, flush) && ledger().real.flush_file_buffers(handle); }

class HandleRights : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& calls = system_calls();
    ledger().real = calls;
    ledger().refused.clear();
    calls.create_file = checked_create;
    calls.reopen_file = checked_reopen;
    calls.read_file = checked_read;
    calls.write_file = checked_write;
    calls.get_file_size = checked_size;
    calls.get_file_information = checked_information;
    calls.get_file_information_ex = checked_information_ex;
    calls.set_file_information = checked_set_information;
    calls.set_file_time = checked_times;
    calls.flush_file_buffers = checked_flush;
    folder_ = fs::temp_directory_path() / ("ky-derechos-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder_);
  }
  void TearDown() override {
    system_calls() = ledger().real;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  std::vector<std::string> refused() const { return ledger().refused; }

  fs::path folder_;
};

// The table itself refuses what Windows refuses: without this, a checker
// that allows everything would pass every case below.
TEST_F(HandleRights, TheCheckerRefusesAUseTheHandleWasNotOpenedFor) {
  const auto path = (folder_ / "solo-escritura.bin").wstring();
  HANDLE handle = system_calls().create_file(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, 0, nullptr, CREATE_ALWAYS,
                                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FILE_ATTRIBUTE_TAG_INFO info{};
  EXPECT_FALSE(system_calls().get_file_information_ex(handle, FileAttributeTagInfo, &info, sizeof(info)));
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  LARGE_INTEGER size{};
  EXPECT_FALSE(system_calls().get_file_size(handle, &size));
  char byte = 0;
  DWORD got = 0;
  EXPECT_FALSE(system_calls().read_file(handle, &byte, 1, &got, nullptr));
  DWORD put = 0;
  EXPECT_TRUE(system_calls().write_file(handle, "x", 1, &put, nullptr));
  ::CloseHandle(handle);
  EXPECT_EQ(refused().size(), 3u);
}

// Each way the ports open a file, with every use the product makes of it.
TEST_F(HandleRights, EveryOpenModeAllowsWhatItsCallersDoWithIt) {
  const auto path = folder_ / "modos.bin";
  const std::string text = "contenido";
  using platform::LinkAtPath;
  using platform::OpenMode;
  for (const auto link : {LinkAtPath::follow, LinkAtPath::refuse}) {
    SCOPED_TRACE(link == LinkAtPath::refuse ? "link refused" : "link followed");
    {
      auto file = platform::File::open(path, OpenMode::create_truncate, link);
      ASSERT_TRUE(file) << file.error();
      EXPECT_TRUE(file->write_all(platform::as_bytes(text)));
      EXPECT_TRUE(file->size());
      EXPECT_TRUE(file->flush_to_disk());
      EXPECT_TRUE(file->truncate(text.size()));
    }
    {
      auto file = platform::File::open(path, OpenMode::append, link);
      ASSERT_TRUE(file) << file.error();
      EXPECT_TRUE(file->write_all(platform::as_bytes(text)));
      EXPECT_TRUE(file->size());
      EXPECT_TRUE(file->flush_to_disk());
    }
    for (const auto mode : {OpenMode::read_write, OpenMode::read_write_create}) {
      auto file = platform::File::open(path, mode, link);
      ASSERT_TRUE(file) << file.error();
      std::vector<std::byte> buffer(4);
      EXPECT_TRUE(file->size());
      EXPECT_TRUE(file->read_exact_at(0, buffer));
      EXPECT_TRUE(file->seek(0));
      EXPECT_TRUE(file->read_some(buffer));
      EXPECT_TRUE(file->write_all(platform::as_bytes(text)));
      EXPECT_TRUE(file->truncate(text.size()));
      EXPECT_TRUE(file->flush_to_disk());
    }
    {
      auto file = platform::File::open(path, OpenMode::read, link);
      ASSERT_TRUE(file) << file.error();
      std::vector<std::byte> buffer(4);
      EXPECT_TRUE(file->size());
      EXPECT_TRUE(file->read_exact_at(0, buffer));
      EXPECT_TRUE(file->read_some(buffer));
    }
  }
  EXPECT_TRUE(platform::replace_whole_file(path, platform::as_bytes(text)));
  EXPECT_TRUE(platform::write_whole_file(path, platform::as_bytes(text)));
  EXPECT_TRUE(platform::read_whole_file(path, 1024));
  EXPECT_EQ(refused(), std::vector<std::string>{});
}

// The player's diagnostic log: every line written and hidden, and read back.
TEST_F(HandleRights, TheSecureLogIsWrittenAndReadBack) {
  ASSERT_TRUE(securelog::append_secure_log(folder_, "primera"));
  ASSERT_TRUE(securelog::append_secure_log(folder_, "segunda"));
  EXPECT_EQ(refused(), std::vector<std::string>{});
  auto entries = securelog::read_secure_log(folder_);
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].text, "segunda");
}

// The extraction (a file over a read-only one of the same name, folders,
// times) and the removal of what it made; the path queries.
TEST_F(HandleRights, TheExtractionTheRemovalAndThePathQueries) {
  fs::create_directories(folder_ / "cliente/Data");
  std::ofstream(folder_ / "cliente/Data/viejo.dat") << "viejo";
  ::SetFileAttributesW((folder_ / "cliente/Data/viejo.dat").c_str(), FILE_ATTRIBUTE_READONLY);
  const auto files = test::unpack_into(folder_ / "cliente", {{"Data/viejo.dat", "nuevo"}, {"Bin/pieza.bin", "pieza"}});
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(platform::resolve_path(folder_ / "cliente"));
  EXPECT_EQ(platform::path_presence(folder_ / "cliente/Bin/pieza.bin"), platform::PathPresence::file);
  ::SetFileAttributesW((folder_ / "cliente/Bin/pieza.bin").c_str(), FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(removal::remove_path_tree(folder_ / "cliente"));
  EXPECT_FALSE(fs::exists(folder_ / "cliente"));
  EXPECT_EQ(refused(), std::vector<std::string>{});
}

}  // namespace
}  // namespace ky
