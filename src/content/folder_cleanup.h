#pragma once
// What a repair from content leaves in the folder besides the release: the
// installer's own files in the top level, nothing else. Links go as links,
// never followed; a folder no release file lives in goes whole.
#include <filesystem>

#include "common/outcome.h"
#include "content/manifest.h"
#include "removal/entry_removal.h"

namespace ky::content {

// Whether `name`, in a client folder's top level, is one of the installer's
// own files a content installation keeps (manifest, log, journal).
bool is_installer_file_name(const std::filesystem::path& name);

Outcome<void> remove_all_but_release(const std::filesystem::path& folder, const ContentManifest& manifest,
                                     const removal::RemovalPorts& ports = {});

}  // namespace ky::content
