// A folder's owner and access list, read through its path with the system's
// own call, decided by the portable rule.
#include "platform/folder_access.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/win32/folder_security.h"
#include "platform/win32/win32_text.h"

namespace ky::platform {
namespace win32 {
namespace {

Outcome<std::string> sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return fail(last_error_text());
  std::string result = to_utf8(text);
  ::LocalFree(text);
  return result;
}

}  // namespace

Outcome<FolderSecurity> folder_security_of(PSECURITY_DESCRIPTOR descriptor) {
  FolderSecurity security;
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  if (!::GetSecurityDescriptorOwner(descriptor, &owner, &defaulted)) return fail(last_error_text());
  if (owner != nullptr) {
    auto text = sid_text(owner);
    if (!text) return fail(text.error());
    security.owner = std::move(*text);
  }
  BOOL present = FALSE;
  PACL list = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted)) return fail(last_error_text());
  security.has_list = present && list != nullptr;
  for (DWORD i = 0; security.has_list && i < list->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(list, i, reinterpret_cast<void**>(&header))) return fail(last_error_text());
    // Allowed and denied entries share their layout: header, mask, SID.
    // Object and callback entries (not made for files) are passed over.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
    const auto* ace = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header);
    auto sid = sid_text(const_cast<DWORD*>(&ace->SidStart));
    if (!sid) return fail(sid.error());
    security.entries.push_back(AccessEntry{
        .allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE,
        .sid = std::move(*sid),
        .mask = ace->Mask,
        .inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0,
    });
  }
  return security;
}

Outcome<std::string> current_user_sid_text() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(last_error_text());
  Handle owned(token);
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<std::byte> buffer(size);
  if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return fail(last_error_text());
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
}

}  // namespace win32

Outcome<bool> others_can_change(const std::filesystem::path& folder) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = win32::verbatim(folder);
  const DWORD status =
      ::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor);
  if (status != ERROR_SUCCESS) return fail(win32::error_text(status));
  auto security = win32::folder_security_of(descriptor);
  ::LocalFree(descriptor);
  if (!security) return fail(security.error());
  auto player = win32::current_user_sid_text();
  if (!player) return fail(player.error());
  return others_may_change(*security, *player);
}

}  // namespace ky::platform
