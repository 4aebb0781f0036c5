/*
 * Checks a release by running a package and its server through the components an installation
 * uses. check_package chains file, decompressor, read-ahead and tar reader into an unpacker that
 * writes to a temporary folder, then inspects the launcher and icon found there. check_server
 * sends a HEAD and builds a one-byte range request from the size it returned. Both collect
 * readable problems in a report instead of failing, whereas fetch_package returns either a path or
 * an error.
 */
#include "apps/kyctl/release_check.h"

#include <random>
#include <system_error>

#include <fmt/format.h>

#include "common/path_key.h"
#include "common/progress.h"
#include "common/text.h"
#include "extraction/extract_package.h"
#include "extraction/read_ahead.h"
#include "extraction/safe_unpack.h"
#include "extraction/tar_reader.h"
#include "extraction/zstd_stream.h"
#include "pipeline/installation_driver.h"
#include "platform/file.h"
#include "platform/private_folders.h"
#include "connections/package_transfer.h"
#include "transfer/download_client.h"
#include "transfer/download_engine.h"

namespace ky::kyctl {
namespace {

namespace fs = std::filesystem;

// Adapts an open file to the InputStream the decompressor reads from, and owns that file for as
// long as the adapter lives.
class FileInput final : public extraction::InputStream {
 public:
  explicit FileInput(platform::File file) : file_(std::move(file)) {}
  Outcome<std::size_t> read_some(std::span<std::byte> buffer) override { return file_.read_some(buffer); }

 private:
  platform::File file_;
};

// TransferContext needs an emitter, but fetch_package reports only its final result, so the events
// are dropped.
class Silent final : public EventEmitter {
 public:
  void emit(std::string_view, const Json&) noexcept override {}
};

// What to do about a package the decoder refuses for its window.
std::string with_advice(const Failure& failure) {
  // The names the rules refuse say so themselves; what is left of a broken
  // release is the decoder's refusal of the window.
  if (failure.kind() != FailureKind::broken_release || failure.text().starts_with("El paquete contiene")) {
    // Refused names and a refused window share the broken_release kind, so only the opening words
    // of the text tell them apart. Rewording those messages, here or in the unpacker, would attach
    // the window advice to a bad name.
    return failure.text();
  }
  return fmt::format("{}: el paquete pide una ventana de Zstandard mayor de 2^27 bytes (128 MiB), que el "
                     "instalador no reserva; vuelve a hacerlo con kyctl pack (o con zstd sin --long, o con "
                     "--long=27 como mucho)",
                     failure.text());
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
  std::error_code error;
  std::random_device random;
  // The random digits, eight in hexadecimal, make it unlikely that two runs at once share a
  // folder.
  path_ = fs::temp_directory_path(error) / fmt::format("kyctl-check-{:08x}", static_cast<std::uint32_t>(random()));
  (void)platform::create_private_folders(path_);
}

// The error_code overload reports a failed deletion through its argument, so it does not throw out
// of the destructor.
TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

PackageReport check_package(const fs::path& package) {
  PackageReport report;
  // Declared before the file, the streams and the unpacker, so it is destroyed after them: Windows
  // can refuse to delete a file that is still open.
  TemporaryFolder folder;
  const fs::path target = folder.path() / "cliente";
  if (auto made = platform::create_private_folders(target); !made) {
    report.problems.push_back(fmt::format("no se pudo crear la carpeta temporal {}: {}", path_to_utf8_lossy(target),
                                          made.error()));
    return report;
  }
  auto file = platform::File::open(package, platform::OpenMode::read);
  if (!file) {
    report.problems.push_back(fmt::format("no se pudo abrir {}: {}", path_to_utf8_lossy(package), file.error()));
    return report;
  }
  // From here each layer reads from the one declared before it. As locals they are destroyed in
  // reverse order, so no layer outlives its source; keep the declarations in this order.
  FileInput input(std::move(*file));
  auto stream = extraction::ZstdStream::open(input);
  if (!stream) {
    report.problems.push_back(fmt::format("no se pudo iniciar la descompresión: {}", stream.error()));
    return report;
  }
  extraction::ReadAhead decoded(**stream);
  extraction::TarReader reader(decoded);
  extraction::SafeUnpacker unpacker(platform::system_unpack_file_system(), target);
  // Set only when the reader reports the end of the archive. The other ways out of the loop have
  // already added a problem.
  bool complete = false;
  for (;;) {
    auto next = reader.next_entry();
    if (!next) {
      report.problems.push_back(with_advice(extraction::package_read_failure(next.error())));
      break;
    }
    // next carries two answers: a failed Outcome is a read error, handled above, while an empty
    // value inside a successful one is the normal end.
    if (!*next) {
      complete = true;
      break;
    }
    // Tar paths are raw bytes and need not be valid UTF-8; this lossy form is fit for messages,
    // and the unpacker receives the original entry beside it.
    const std::string path_text = utf8_lossy((*next)->path);
    auto status = unpacker.unpack(**next, path_text, reader);
    if (!status) {
      report.problems.push_back(with_advice(status.error()));
      // A refused name leaves the stream readable; anything else ends it.
      if (status.error().kind() == FailureKind::broken_release) continue;
      break;
    }
    // A refusal can also arrive as a successful status. It is recorded as a problem, and the loop
    // goes on to the next entry.
    if (*status == extraction::UnpackStatus::refused) {
      report.problems.push_back(fmt::format("El paquete contiene una ruta insegura: {}", path_text));
    } else if (*status == extraction::UnpackStatus::unpacked && (*next)->kind != extraction::EntryKind::directory) {
      ++report.files;
    }
  }
  // After a partial unpack, a missing launcher or icon would say nothing about the package, so
  // neither is judged.
  if (!complete) return report;

  if (auto valid = pipeline::validate_launcher(target / "Launcher.exe"); !valid) {
    report.problems.push_back(valid.error().text());
  }
  std::error_code error;
  const fs::path icon = target / "Main.ico";
  // symlink_status does not follow links, so a link named Main.ico fails the test even if it
  // points at a good icon. The size is asked for only once the file is known to be regular.
  if (!fs::is_regular_file(fs::symlink_status(icon, error)) || fs::file_size(icon, error) == 0) {
    report.icon_problem =
        "el paquete no trae Main.ico en la raíz (un fichero no vacío): el acceso directo y la entrada de "
        "aplicaciones instaladas apuntan a él";
  }
  return report;
}

ServerReport check_server(const config::RuntimeInstallerConfig& configuration) {
  ServerReport report;
  // The false is the ipv4_only argument, which the callback in fetch_package passes on from its
  // caller.
  auto client = transfer::build_download_client(false, configuration, transfer::system_client_ports());
  if (!client) {
    report.problems.push_back(fmt::format("no se pudo preparar el cliente HTTPS: {}", client.error()));
    return report;
  }
  // Folds three failures into one Outcome: the request could not be sent, waiting for the head
  // failed, or 20 seconds passed and the head is still empty. Only the head is returned; no body
  // is read here.
  const auto ask = [&](platform::HttpRequest request) -> Outcome<platform::HttpResponseHead> {
    auto exchange = (*client)->send(request);
    if (!exchange) return fail(exchange.error());
    auto head = (*exchange)->wait_head(std::chrono::seconds(20));
    if (!head) return fail(head.error());
    if (!*head) return fail("sin respuesta en 20 s");
    return **head;
  };
  const std::string& url = configuration.download_url;
  // Asking for identity keeps the server from compressing the answer, so the length and the range
  // positions count the package's own bytes.
  auto head = ask({"HEAD", url, {{"Accept-Encoding", "identity"}}});
  if (!head) {
    report.problems.push_back(fmt::format("HEAD {}: {}", url, head.error()));
    return report;
  }
  if (head->status < 200 || head->status > 299) {
    report.problems.push_back(fmt::format("HEAD {} respondió HTTP {}", url, head->status));
    return report;
  }
  // value_or makes an absent length and a zero one the same case. Returning here also keeps the
  // subtraction below from wrapping around.
  if (head->content_length.value_or(0) == 0) {
    report.problems.push_back(fmt::format("HEAD {} respondió sin tamaño (Content-Length ausente o 0)", url));
    return report;
  }
  report.size = head->content_length;
  const std::uint64_t last = *report.size - 1;
  auto range = ask({"GET", url, {{"Range", fmt::format("bytes={}-{}", last, last)}, {"Accept-Encoding", "identity"}}});
  // For a size of 1000 the request is bytes=999-999 and the answer must be "bytes 999-999/1000". A
  // server that ignores ranges answers 200, and a total that differs from HEAD's fails the
  // comparison too.
  const std::string expected = fmt::format("bytes {}-{}/{}", last, last, *report.size);
  if (!range) {
    report.problems.push_back(fmt::format("GET por rango de {}: {}", url, range.error()));
  } else if (range->status != 206 || range->header("Content-Range") != std::optional<std::string_view>(expected)) {
    report.problems.push_back(fmt::format("el servidor no atiende rangos: a \"Range: bytes={}-{}\" respondió HTTP {} "
                                          "(se esperaba 206 con Content-Range: {}); sin rangos, una descarga "
                                          "cortada vuelve a empezar de cero",
                                          last, last, range->status, expected));
  }
  return report;
}

Outcome<fs::path> fetch_package(const config::RuntimeInstallerConfig& configuration, const fs::path& folder) {
  Silent silent;
  // A fresh control, separate from the process-wide flags behind run_control(), so raising those
  // does not reach this transfer. The context refers to these locals and to configuration, which
  // all outlive the call.
  RunControl control;
  const transfer::TransferContext context{
      .emitter = silent,
      .control = control,
      .build_client =
          [&configuration](bool ipv4_only) {
            return transfer::build_download_client(ipv4_only, configuration, transfer::system_client_ports());
          },
  };
  const auto paths = transfer::package_paths(folder);
  auto result = connections::transfer_package(paths, configuration.download_url, context);
  if (!result) return fail(result.error());
  return paths.package;
}

}  // namespace ky::kyctl
