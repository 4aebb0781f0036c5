#pragma once
// Folders the installer makes for an installation. On Windows a folder made
// under C:\ inherits rights that let every local account change it, so
// another account could replace Launcher.exe, which the installer may then
// start elevated. The folders made here carry rights of their own instead,
// not inherited from above: full control for the current user, SYSTEM and
// the Administrators group, passed on to everything later made inside them
// (the player's own files included). Folders that exist already are left
// as they are.
#include <filesystem>

#include "common/outcome.h"

namespace ky::platform {

// Creates `folder` and each missing parent. Errors are the system's text,
// "{description} (os error {code})".
Outcome<void> create_private_folders(const std::filesystem::path& folder);

// Creates the one new folder `folder` (its parent is there) with the same
// rights; on the host only its owner may enter it. Answers false when
// anything already stands at that name: whoever made it, it is never taken
// over. Errors are the system's text.
Outcome<bool> create_new_private_folder(const std::filesystem::path& folder);

}  // namespace ky::platform
