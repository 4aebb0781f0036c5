// Each missing folder is created with a protected security descriptor: its
// access list names the current user, SYSTEM (SY) and Administrators (BA),
// each with full control inherited by files and subfolders (OICI), and the
// protection (P) stops the parent's entries from being inherited.
#include "platform/private_folders.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace {

// The current user's SID as text ("S-1-5-21-...").
Outcome<std::wstring> current_user_sid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(win32::last_error_text());
  win32::Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return fail(win32::last_error_text());
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return fail(win32::last_error_text());
  }
  std::wstring sid(text);
  ::LocalFree(text);
  return sid;
}

class SecurityDescriptor {
 public:
  ~SecurityDescriptor() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  Outcome<void> build(const std::wstring& sddl) {
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_,
                                                                nullptr)) {
      return fail(win32::last_error_text());
    }
    return {};
  }
  PSECURITY_DESCRIPTOR get() const { return descriptor_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

}  // namespace

Outcome<void> create_private_folders(const std::filesystem::path& folder) {
  // The missing ones, innermost first, in the verbatim form; the walk up
  // stops at the first folder there, or at the drive or share root.
  const std::wstring full = win32::verbatim(folder);
  const std::wstring plain =
      full.starts_with(LR"(\\?\UNC\)") ? LR"(\\)" + full.substr(8) : full.substr(full.starts_with(LR"(\\?\)") ? 4 : 0);
  std::vector<std::wstring> missing;
  for (std::filesystem::path at(plain); at.has_relative_path(); at = at.parent_path()) {
    const std::wstring long_form = win32::verbatim(at);
    const DWORD word = ::GetFileAttributesW(long_form.c_str());
    if (word != INVALID_FILE_ATTRIBUTES) {
      if ((word & FILE_ATTRIBUTE_DIRECTORY) == 0) return fail(win32::error_text(ERROR_DIRECTORY));
      break;
    }
    missing.push_back(long_form);
  }
  if (missing.empty()) return {};
  auto user = current_user_sid();
  if (!user) return fail(user.error());
  SecurityDescriptor descriptor;
  if (auto built = descriptor.build(L"D:P(A;OICI;FA;;;" + *user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); !built) {
    return built;
  }
  SECURITY_ATTRIBUTES attributes{static_cast<DWORD>(sizeof(attributes)), descriptor.get(), FALSE};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &list, &defaulted)) return fail(win32::last_error_text());
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    if (!::CreateDirectoryW(at->c_str(), &attributes)) {
      if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;  // made meanwhile by someone else: theirs
      return fail(win32::last_error_text());
    }
    // Set once more on the folder made, protected from what the parent
    // passes on: a system that took the creation's descriptor only as a
    // hint (Wine keeps mode bits) gets it as the folder's own.
    std::wstring name = *at;
    if (const DWORD status = ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                     nullptr, nullptr, list, nullptr);
        status != ERROR_SUCCESS) {
      return fail(win32::error_text(status));
    }
  }
  return {};
}

}  // namespace ky::platform
