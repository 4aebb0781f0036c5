#include "transfer/download_progress.h"

#include <cmath>

#include <fmt/format.h>

namespace ky::transfer {

double download_percent(std::uint64_t downloaded, std::uint64_t package_size) {
  return static_cast<double>(downloaded) / static_cast<double>(package_size) * 100.0 * 0.7;
}

std::string download_status_text(std::uint64_t downloaded, std::uint64_t package_size) {
  return fmt::format("DESCARGANDO CLIENTE: {:.1f} MB / {:.1f} MB", static_cast<double>(downloaded) / bytes_per_mb,
                     static_cast<double>(package_size) / bytes_per_mb);
}

std::string remaining_time_text(std::uint64_t downloaded, std::uint64_t package_size, double speed) {
  if (downloaded >= package_size || !(speed > 0.0)) return "CALCULANDO...";
  const auto seconds =
      static_cast<std::uint64_t>(std::ceil(static_cast<double>(package_size - downloaded) / speed));
  if (seconds < 60) return fmt::format("FALTAN {} SEG", seconds);
  return fmt::format("FALTAN {} MIN, {} SEG", seconds / 60, seconds % 60);
}

std::string download_speed_text(std::uint64_t downloaded, std::uint64_t package_size, double speed) {
  return fmt::format("{:.1f} MB/S • {}", speed / bytes_per_mb, remaining_time_text(downloaded, package_size, speed));
}

void emit_download_progress(EventEmitter& emitter, std::uint64_t downloaded, std::uint64_t package_size,
                            double speed) {
  emit_install_progress(emitter, download_status_text(downloaded, package_size),
                                  download_speed_text(downloaded, package_size, speed),
                                  download_percent(downloaded, package_size));
}

}  // namespace ky::transfer
