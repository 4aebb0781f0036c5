/*
 * Rebuilds a client folder from a manifest that describes the release as one continuous byte
 * stream, cut once into files and once into chunks. The manifest is downloaded, matched against an
 * expected digest and only then parsed. The build first settles which files are already in place,
 * turns the rest into an ascending list of chunks, and pulls those through a pipeline. Each chunk
 * is sliced at file boundaries and handed to a writer, so chunks must arrive in stream order.
 * Counters shared with the pipeline's threads drive the progress bar, while pause and abort are
 * polled between chunks.
 */
#include "content/content_install.h"

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "common/path_key.h"
#include "content/chunk_pipeline.h"
#include "content/folder_cleanup.h"
#include "content/local_chunks.h"
#include "content/release_writer.h"
#include "transfer/download_progress.h"
#include "transfer/download_engine.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appends each range it receives to a vector owned by the caller, which must outlive the sink.
class VectorSink final : public RangeSink {
 public:
  explicit VectorSink(std::vector<std::byte>& bytes) : bytes_(bytes) {}
  Outcome<void> take(std::span<const std::byte> bytes) override {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }

 private:
  std::vector<std::byte>& bytes_;
};

Outcome<platform::Sha256Digest> digest_of(std::span<const std::byte> bytes) {
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  (*hasher)->update(bytes);
  return (*hasher)->finish();
}

// Progress of the checks before the download: the page sees the phase in
// the status and how far it got in the second line.
class CheckProgress {
 public:
  CheckProgress(EventEmitter& emitter, std::string_view status, std::uint64_t total)
      : emitter_(emitter), status_(status), total_(total) {}
  // Emits only after another 64 MiB or once the total is reached, so small reads don't flood the
  // page. With a total of 100 MiB read as 30, 30, 30 and 10, nothing shows at 30 or 60, then 90
  // and 100 do.
  void operator()(std::uint64_t bytes) {
    done_ += bytes;
    if (done_ - shown_ < (64u << 20) && done_ < total_) return;
    shown_ = done_;
    emitter_emit();
  }
  void start() { emitter_emit(); }

 private:
  // The bar stays at 0 during checks and only the text moves. A total of zero drops the "DE" part.
  void emitter_emit() {
    const double mb = static_cast<double>(done_) / transfer::bytes_per_mb;
    const std::string detail = total_ > 0 ? fmt::format("{:.1f} MB DE {:.1f} MB REVISADOS", mb,
                                                        static_cast<double>(total_) / transfer::bytes_per_mb)
                                          : fmt::format("{:.1f} MB REVISADOS", mb);
    emit_install_progress(emitter_, status_, detail, 0.0);
  }
  EventEmitter& emitter_;
  std::string status_;
  std::uint64_t total_;
  std::uint64_t done_ = 0;
  std::uint64_t shown_ = 0;
};

// One build of one release, good for a single run: the counters start at zero and the result is
// moved out at the end. It holds references to the request, manifest and run, which must outlive
// it.
class Builder {
 public:
  Builder(const ContentRequest& request, const ContentManifest& manifest, ContentRun& run)
      : request_(request),
        manifest_(manifest),
        run_(run),
        layout_(layout_of(manifest)) {}

  Outcome<BuiltRelease> run() { return build(); }

 private:
  Outcome<BuiltRelease> build() {
    const std::size_t count = manifest_.files.size();
    // Indexed like manifest_.files: true means the file is in place and nothing below writes it
    // again.
    std::vector<bool> done(count, false);
    if (request_.mode == ContentMode::repair) {
      // Removal comes before the check, so a cleanup failure ends the repair before any file is
      // read for verification.
      if (auto cleaned = remove_all_but_release(request_.target, manifest_, run_.removal); !cleaned) {
        return fail(cleaned.error());
      }
      CheckProgress progress(run_.emitter, "COMPROBANDO LOS ARCHIVOS DEL CLIENTE...", release_size(manifest_));
      progress.start();
      auto check = local_.check_release_folder(request_.target, manifest_, layout_, done, run_.control,
                                               std::ref(progress));
      if (!check) return fail(check.error());
      done = check->file_verified;
      writer_.emplace(file_system(), request_.target, request_.manifest_sha256, false);
    } else {
      done = journal_files_done(request_.target, request_.manifest_sha256, count);
      for (std::size_t i = 0; i < count; ++i) {
        std::error_code error;
        const fs::path path = request_.target / path_from_utf8(manifest_.files[i].path);
        // A journal entry counts only if the path is still a regular file of the manifest's size.
        // symlink_status doesn't follow links, so a link in the file's place is rebuilt, as is a
        // file whose size can't be read.
        if (done[i] && (!fs::is_regular_file(fs::symlink_status(path, error)) ||
                        fs::file_size(path, error) != manifest_.files[i].size || error)) {
          done[i] = false;
        }
      }
      writer_.emplace(file_system(), request_.target, request_.manifest_sha256,
                      std::any_of(done.begin(), done.end(), [](bool d) { return d; }));
    }
    result_.kept_files = static_cast<std::uint64_t>(std::count(done.begin(), done.end(), true));

    // The chunks the missing files are cut from, in stream order.
    std::vector<std::size_t> needed;
    for (std::size_t i = 0; i < count; ++i) {
      if (done[i] || manifest_.files[i].size == 0) continue;
      const std::uint64_t start = layout_.file_offsets[i];
      const std::uint64_t end = layout_.file_offsets[i + 1];
      // The last chunk starting at or before the file. With chunk offsets 0, 100, 250 and a file
      // starting at 120, upper_bound finds 250 at index 2, and minus one gives chunk 1. A file
      // starting at exactly 100 also gets chunk 1.
      auto first = static_cast<std::size_t>(
          std::upper_bound(layout_.chunk_offsets.begin(), layout_.chunk_offsets.end(), start) -
          layout_.chunk_offsets.begin() - 1);
      for (std::size_t c = first; c < manifest_.chunks.size() && layout_.chunk_offsets[c] < end; ++c) {
        // Neighbouring files can share a chunk. Files are visited in stream order, so comparing
        // with the last entry is enough to keep the list ascending and free of repeats: if one
        // file ends inside chunk 1 and the next begins there, chunk 1 is listed once.
        if (needed.empty() || needed.back() < c) needed.push_back(c);
      }
    }

    // The previous folder is read only when something is missing, and only digests not already
    // found locally are asked for.
    if (request_.mode == ContentMode::update && request_.previous && !needed.empty()) {
      std::unordered_set<DigestKey> wanted;
      for (const auto c : needed) {
        if (!local_.has(manifest_.chunks[c])) wanted.insert(digest_key(manifest_.chunks[c].sha256));
      }
      std::uint64_t previous_bytes = 0;
      for (const auto& path : release_order_files(*request_.previous)) {
        std::error_code error;
        previous_bytes += fs::file_size(path, error);
      }
      CheckProgress progress(run_.emitter, "COMPROBANDO LA CARPETA ANTERIOR...", previous_bytes);
      progress.start();
      if (auto added = local_.add_folder_chunks(*request_.previous, wanted, run_.control, std::ref(progress)); !added) {
        return fail(added.error());
      }
    }

    for (const auto c : needed) {
      needed_bytes_ += manifest_.chunks[c].size;
      // This estimate must be in place before the pipeline starts, because downloading() compares
      // the received bytes with it.
      if (!local_.has(manifest_.chunks[c])) counters_.to_download += manifest_.chunks[c].stored_size;
    }
    run_.log(fmt::format("Contenido: {} de {} archivos en su sitio; {} fragmentos necesarios, {} bytes por descargar.",
                         result_.kept_files, count, needed.size(), counters_.to_download.load()));

    window_start_ = Clock::now();
    window_downloaded_ = 0;
    std::size_t file_cursor = 0;
    {
      // The inner block ends the pipeline, and so joins its threads, before the counters are
      // copied into the result.
      ChunkPipeline pipeline(manifest_, local_, run_.fetcher, request_.manifest_url, run_.log, needed, counters_);
      for (;;) {
        // Abort also ends a pause, so a paused run can still be cancelled.
        while (run_.control.pause.load() && !run_.control.abort.load()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (run_.control.abort.load()) {
          return stopped(Failure(std::string(transfer::transfer_aborted_text), FailureKind::aborted));
        }
        // While the next chunk is awaited, only download progress can move. Once the downloads are
        // in, the bar advances with written chunks, so waiting emits nothing.
        auto ready = pipeline.next([this] {
          if (downloading()) report();
        });
        if (!ready) return stopped(ready.error());
        if (!*ready) break;
        const std::size_t c = (*ready)->index;
        // file_cursor carries over from chunk to chunk, so the files already passed aren't
        // searched again.
        if (auto written = write_chunk(c, std::move((*ready)->bytes), done, file_cursor); !written) {
          return fail(written.error());
        }
        processed_ += manifest_.chunks[c].size;
        report();
      }
    }
    result_.downloaded_bytes = counters_.downloaded;
    result_.reused_bytes = counters_.reused;
    // Empty files take up no stream bytes, so no chunk ever reaches them; they are begun and
    // finished here without a write.
    for (std::size_t i = 0; i < count; ++i) {
      if (done[i] || manifest_.files[i].size != 0) continue;
      if (auto begun = writer_->begin(manifest_.files[i]); !begun) return fail(begun.error());
      if (auto finished = writer_->finish(i); !finished) return fail(finished.error());
    }
    // The journal goes only after complete() succeeds; on failure it remains for a later run to
    // read.
    if (auto complete = writer_->complete(); !complete) return fail(complete.error());
    writer_->remove_journal();
    run_.log(fmt::format("Contenido completo: {} bytes descargados, {} bytes reutilizados del disco.",
                         result_.downloaded_bytes, result_.reused_bytes));
    emit_install_progress(run_.emitter, "ARCHIVOS DEL CLIENTE VERIFICADOS", "PREPARANDO LA INTEGRACIÓN CON WINDOWS",
                          std::max(shown_, 98.0));
    for (const auto& file : manifest_.files) result_.files.push_back(file.path);
    return std::move(result_);
  }

  // The run ends before the release is whole: the files already written
  // whose digests match still go into place (and into the journal), so
  // that the next run does not fetch them again.
  Outcome<BuiltRelease> stopped(Failure failure) {
    (void)writer_->complete();
    // Whatever complete() answers, the caller receives the failure that ended the run.
    return fail(std::move(failure));
  }

  platform::UnpackFileSystem& file_system() const {
    return run_.file_system ? *run_.file_system : platform::system_unpack_file_system();
  }

  // Cuts one chunk into the parts its files need. For a chunk covering 100 to 250 and files at 0
  // to 120 and 120 to 300, the first gets chunk bytes 0 to 20 and is finished; the second is
  // begun, gets bytes 20 to 150, and waits for the next chunk. Calls must come in ascending chunk
  // order, since the cursor never moves back.
  Outcome<void> write_chunk(std::size_t index, SharedBytes chunk, std::vector<bool>& done, std::size_t& cursor) {
    const std::span<const std::byte> bytes(*chunk);
    const std::uint64_t start = layout_.chunk_offsets[index];
    const std::uint64_t end = layout_.chunk_offsets[index + 1];
    const std::size_t count = manifest_.files.size();
    while (cursor < count && layout_.file_offsets[cursor + 1] <= start) ++cursor;
    for (std::size_t i = cursor; i < count && layout_.file_offsets[i] < end; ++i) {
      const FileRecord& file = manifest_.files[i];
      if (done[i] || file.size == 0) continue;
      const std::uint64_t from = std::max(layout_.file_offsets[i], start);
      const std::uint64_t to = std::min(layout_.file_offsets[i + 1], end);
      // True only for the chunk holding the file's first byte; later chunks continue the file
      // already begun.
      if (from == layout_.file_offsets[i]) {
        if (auto begun = writer_->begin(file); !begun) return begun;
      }
      // The span points into the chunk's own memory, so the chunk is passed along with it.
      if (auto written = writer_->write(bytes.subspan(static_cast<std::size_t>(from - start),
                                                     static_cast<std::size_t>(to - from)),
                                        chunk);
          !written) {
        return written;
      }
      if (to == layout_.file_offsets[i + 1]) {
        if (auto finished = writer_->finish(i); !finished) return finished;
        done[i] = true;
        // As the extraction does: a file name every 50 files, once the
        // page has moved on from the download.
        if (++files_written_ % 50 == 0 && !downloading()) {
          run_.emitter.emit(extracting_file_event, Json(file.path));
        }
      }
    }
    return {};
  }

  // While chunks are still to be downloaded, the page's download bar
  // follows the bytes still needed from the server (0 to 70); once the last
  // one is in, its install bar follows the chunks still to be written from
  // the disk (70 to 98). Progress never goes back, even when a chunk found
  // on disk changed and is downloaded after all.
  bool downloading() const { return counters_.downloaded < counters_.to_download; }

  void report() {
    const std::uint64_t downloaded = counters_.downloaded;
    const std::uint64_t to_download = counters_.to_download;
    const auto now = Clock::now();
    const std::chrono::duration<double> elapsed = now - window_start_;
    // Speed is averaged over windows of at least a second; between them the last figure stands. 5
    // MB received in 1.25 s shows as 4 MB/s.
    if (elapsed.count() >= 1.0) {
      speed_ = static_cast<double>(downloaded - window_downloaded_) / elapsed.count();
      window_downloaded_ = downloaded;
      window_start_ = now;
    }
    if (downloaded < to_download) {
      // 300 of 600 bytes gives 35. If to_download grows later, the ratio falls but max holds the
      // bar where it was.
      shown_ = std::max(shown_, static_cast<double>(downloaded) / static_cast<double>(to_download) * 70.0);
      emit_install_progress(run_.emitter, transfer::download_status_text(downloaded, to_download),
                            transfer::download_speed_text(downloaded, to_download, speed_), shown_);
      return;
    }
    // Fixed once, at the first report with no download pending. With nothing to download it is 0,
    // because the first chunk is already counted in processed_ by then and would otherwise be left
    // out.
    if (!writing_from_) writing_from_ = to_download == 0 ? 0 : processed_;
    const double left = static_cast<double>(needed_bytes_ - *writing_from_);
    const double written = static_cast<double>(processed_ - *writing_from_);
    // With 1000 bytes needed and 400 processed when downloads ended, 600 are left; at 700
    // processed the bar is 70 + 300/600 * 28 = 84. If nothing is left, it goes straight to 98 and
    // avoids dividing by zero.
    shown_ = std::max(shown_, left <= 0 ? 98.0 : 70.0 + written / left * 28.0);
    emit_install_progress(run_.emitter, "ESCRIBIENDO LOS ARCHIVOS DEL CLIENTE...",
                          fmt::format("{:.1f} MB DE {:.1f} MB ESCRITOS", written / transfer::bytes_per_mb,
                                      left / transfer::bytes_per_mb),
                          shown_);
  }

  const ContentRequest& request_;
  const ContentManifest& manifest_;
  ContentRun& run_;
  // Stream offsets of files and chunks, where entry i + 1 marks the end of item i.
  Layout layout_;
  // Empty until build() knows which files stay; stopped() relies on it being set.
  std::optional<ReleaseWriter> writer_;
  LocalChunks local_;
  ChunkCounters counters_;
  BuiltRelease result_;
  // Stream bytes of all the chunks in the needed list; processed_ climbs to this value.
  std::uint64_t needed_bytes_ = 0;
  std::uint64_t processed_ = 0;
  Clock::time_point window_start_{};
  std::uint64_t window_downloaded_ = 0;
  double speed_ = 0.0;
  // Highest percentage shown so far.
  double shown_ = 0.0;
  std::optional<std::uint64_t> writing_from_;  // stream bytes processed when the downloads ended
  std::uint64_t files_written_ = 0;
};

}  // namespace

std::string chunk_url(std::string_view manifest_url, const platform::Sha256Digest& digest) {
  // The query and fragment are cut first, so a slash inside them can't pass for a folder:
  // "content/v2/list.json?from=a/b" gives "content/v2/". With no slash at all, rfind's npos plus
  // one wraps to 0 and the chunk path stands alone.
  std::string_view base = manifest_url.substr(0, manifest_url.find_first_of("?#"));
  base = base.substr(0, base.rfind('/') + 1);
  return std::string(base) + chunk_store_path(digest);
}

std::uint64_t release_size(const ContentManifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& file : manifest.files) total += file.size;
  return total;
}

Outcome<std::vector<std::byte>> fetch_manifest_bytes(ChunkFetcher& fetcher, std::string_view url) {
  std::vector<std::byte> bytes;
  VectorSink sink(bytes);
  FetchRequest request{std::string(url), {0, 0}, std::nullopt, &sink};
  request.open_limit = max_manifest_bytes;
  // The sink fills `bytes` during this call; after a failure, whatever had arrived is discarded.
  if (auto fetched = fetcher.fetch(std::span(&request, 1)); !fetched) return fail(fetched.error());
  return bytes;
}

Outcome<ContentManifest> fetch_content_manifest(ChunkFetcher& fetcher, std::string_view url,
                                                std::string_view expected_sha256) {
  auto bytes = fetch_manifest_bytes(fetcher, url);
  if (!bytes) return fail(bytes.error());
  auto digest = digest_of(*bytes);
  if (!digest) return fail(digest.error());
  // Checked before parsing, so the parser never sees bytes with another digest. The comparison is
  // of text, so the expected digest must use the same letter case as sha256_hex.
  if (platform::sha256_hex(*digest) != expected_sha256) {
    return fail(std::string(manifest_mismatch_text), FailureKind::refused);
  }
  return parse_manifest(*bytes);
}

Outcome<BuiltRelease> build_release(const ContentRequest& request, const ContentManifest& manifest, ContentRun& run) {
  return Builder(request, manifest, run).run();
}

}  // namespace ky::content
