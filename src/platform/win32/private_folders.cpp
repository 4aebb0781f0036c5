// Each missing folder is created with a protected security descriptor: its
// access list names the current user, SYSTEM (SY) and Administrators (BA),
// each with full control inherited by files and subfolders (OICI), and the
// protection (P) stops the parent's entries from being inherited.
#include "platform/private_folders.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/private_rights.h"
#include "platform/win32/system_calls.h"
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

// Whether the volume `path` lies on keeps access lists. A volume that does
// not answer is taken to keep them: setting them then says what is wrong.
bool keeps_access_lists(const std::wstring& path) {
  std::wstring root(path.size() + 2, L'\0');
  if (!::GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size()))) return true;
  DWORD flags = 0;
  if (!win32::system_calls().get_volume_information(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)) {
    return true;
  }
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

// The rights of every folder made here: the access list, and the creation
// attributes that carry it.
class PrivateRights {
 public:
  Outcome<void> build() {
    auto user = current_user_sid();
    if (!user) return fail(user.error());
    if (auto built = descriptor_.build(L"D:P(A;OICI;FA;;;" + *user + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"); !built) {
      return built;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    if (!::GetSecurityDescriptorDacl(descriptor_.get(), &present, &list_, &defaulted)) {
      return fail(win32::last_error_text());
    }
    attributes_ = {static_cast<DWORD>(sizeof(attributes_)), descriptor_.get(), FALSE};
    return {};
  }

  // The built descriptor's access list, as text.
  Outcome<std::wstring> text() const {
    wchar_t* text = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor_.get(), SDDL_REVISION_1,
                                                                DACL_SECURITY_INFORMATION, &text, nullptr)) {
      return fail(win32::last_error_text());
    }
    std::wstring result(text);
    ::LocalFree(text);
    return result;
  }

  // Makes the folder at `long_form` (verbatim); false when something stands
  // there already, which is left as it is.
  Outcome<bool> make(const std::wstring& long_form) {
    if (!::CreateDirectoryW(long_form.c_str(), &attributes_)) {
      if (::GetLastError() == ERROR_ALREADY_EXISTS) return false;
      return fail(win32::last_error_text());
    }
    // A volume without access lists (FAT32, exFAT) has no rights to set:
    // the folder is as private as that volume allows, and the installation
    // goes on.
    if (!keeps_access_lists(long_form)) return true;
    // Set once more on the folder made, protected from what the parent
    // passes on: a system that took the creation's descriptor only as a
    // hint (Wine keeps mode bits) gets it as the folder's own.
    std::wstring name = long_form;
    if (const DWORD status = win32::system_calls().set_named_security(name.data(), SE_FILE_OBJECT,
                                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                                     nullptr, nullptr, list_, nullptr);
        status != ERROR_SUCCESS) {
      return fail(win32::error_text(status));
    }
    return true;
  }

 private:
  SecurityDescriptor descriptor_;
  PACL list_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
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
  PrivateRights rights;
  if (auto built = rights.build(); !built) return built;
  for (auto at = missing.rbegin(); at != missing.rend(); ++at) {
    // One made meanwhile by someone else is theirs, and stays as it is.
    if (auto made = rights.make(*at); !made) return fail(made.error());
  }
  return {};
}

Outcome<std::wstring> win32::private_folder_rights_text() {
  PrivateRights rights;
  if (auto built = rights.build(); !built) return fail(built.error());
  return rights.text();
}

Outcome<bool> create_new_private_folder(const std::filesystem::path& folder) {
  PrivateRights rights;
  if (auto built = rights.build(); !built) return fail(built.error());
  return rights.make(win32::verbatim(folder));
}

}  // namespace ky::platform
