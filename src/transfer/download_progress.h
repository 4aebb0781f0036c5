#pragma once
// The texts of the download's progress event: position, speed and the time
// left, in MB of 1,048,576 bytes.
#include <cstdint>
#include <string>

#include "common/progress.h"

namespace ky::transfer {

inline constexpr double bytes_per_mb = 1'048'576.0;

// The download fills 0 to 70 of the installation's overall progress.
double download_percent(std::uint64_t downloaded, std::uint64_t package_size);
// "DESCARGANDO CLIENTE: {:.1} MB / {:.1} MB"
std::string download_status_text(std::uint64_t downloaded, std::uint64_t package_size);
// "FALTAN {} SEG", "FALTAN {} MIN, {} SEG", or "CALCULANDO..." while there is
// no speed yet (or nothing left). `speed` is in bytes per second.
std::string remaining_time_text(std::uint64_t downloaded, std::uint64_t package_size, double speed);
// "{:.1} MB/S • {remaining time}"
std::string download_speed_text(std::uint64_t downloaded, std::uint64_t package_size, double speed);

void emit_download_progress(EventEmitter& emitter, std::uint64_t downloaded, std::uint64_t package_size,
                            double speed);

}  // namespace ky::transfer
