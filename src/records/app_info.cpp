#include "records/app_info.h"

namespace ky::records {

AppModeInfo installer_app_mode() {
  AppModeInfo info;
  info.mode = "install";
  return info;
}

Json to_json(const AppModeInfo& info) {
  Json json = Json::object();
  json["mode"] = info.mode;
  json["targetPath"] = info.target_path;
  json["version"] = info.version ? Json(*info.version) : Json(nullptr);
  json["trackedFiles"] = info.tracked_files;
  json["estimatedSizeBytes"] = info.estimated_size_bytes;
  json["hasManifest"] = info.has_manifest;
  json["registrationOnly"] = info.registration_only;
  json["orphanedRegistrations"] = info.orphaned_registrations;
  json["createdFolder"] = info.created_folder;
  return json;
}

Json installer_info_json(const config::RuntimeInstallerConfig& config) {
  // The configuration's own record without its schema version; the package
  // and content digests and the content's URL are the installer's business,
  // not the page's.
  Json json = config::to_json(config);
  json.erase("schemaVersion");
  json.erase("packageSha256");
  json.erase("contentUrl");
  json.erase("contentSha256");
  return json;
}

}  // namespace ky::records
