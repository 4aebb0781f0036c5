/*
 * Turns a folder of files into chunks and one manifest in a content store. The folder is first
 * walked into an ordered list of files, whose bytes are then read as one continuous stream into a
 * buffer and cut into chunks. Worker threads hash, compress and store the chunks while other
 * threads compute each file's digest from the same reads. The caller's thread then collects both
 * kinds of result, in chunk order and file order, into the manifest. The manifest is written last,
 * after each chunk it names has been stored, so a failed run leaves at most extra chunks and
 * temporary files behind.
 */
#include "content/publish.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "common/path_key.h"
#include "content/chunker.h"
#include "content/manifest.h"
#include "extraction/entry_path.h"
#include "extraction/name_collisions.h"
#include "platform/file.h"
#include "platform/file_removal.h"
#include "content/file_digests.h"
#include "platform/sha256.h"

namespace ky::content {
namespace {

namespace fs = std::filesystem;
namespace attribute = platform::file_attribute;

std::string shown(const fs::path& path) { return path_to_utf8_lossy(path); }

struct FoundFile {
  fs::path path;
  std::string name;  // the manifest path
  bool executable = false;
};

// The release's files in manifest order: names sorted in each folder, a
// folder's files where its name sorts. Looked at as themselves, each
// subfolder opened through the one that holds it, as kyctl pack does.
class Walker {
 public:
  explicit Walker(fs::path store) : store_(std::move(store)) {}

  // Reads the whole listing before looking at an entry, then calls add on each, which comes back
  // here for subfolders. The first failure ends the whole walk.
  Outcome<void> add_folder(platform::OpenFolder& folder, const std::string& relative) {
    std::vector<fs::path> names;
    auto listing = folder.list();
    if (!listing) return fail(fmt::format("cannot list `{}`: {}", shown(folder.path()), listing.error()));
    for (;;) {
      // Two layers: the outer one is a failed read, the inner one is empty when the listing has
      // ended.
      auto next = (*listing)->next();
      if (!next) return fail(fmt::format("cannot list `{}`: {}", shown(folder.path()), next.error()));
      if (!*next) break;
      names.push_back(std::move(**next));
    }
    // Listing order depends on the file system, while the order here decides the byte stream and
    // so the chunks and the manifest's digest. Sorting by folder differs from sorting whole paths:
    // folder `a` comes before `a.txt`, so `a/x` precedes `a.txt`, though `.` sorts before `/`.
    std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    for (const auto& entry : names) {
      const std::string name = relative.empty() ? shown(entry) : relative + '/' + shown(entry);
      if (auto added = add(folder, entry, name); !added) return added;
    }
    return {};
  }

  std::vector<FoundFile> files;

 private:
  // Files one entry: skips the store, checks the name, then goes by the entry's attributes. The
  // store is skipped before its name is registered, so that name can't collide with a file of the
  // release.
  Outcome<void> add(platform::OpenFolder& folder, const fs::path& entry, const std::string& name) {
    const fs::path path = folder.path() / entry;
    std::error_code error;
    // The store may sit inside the folder it publishes; it is no part of it.
    if (fs::equivalent(path, store_, error)) return {};
    const auto components = extraction::destination_components(name);
    if (!components || components->empty()) return fail(fmt::format("`{}` is not a name the installer accepts", name));
    // One set of names serves the whole walk, and folders are entered in it as well as files, so a
    // folder `Data` beside a file `data` is refused too.
    if (auto earlier = names_.add(*components)) {
      return fail(fmt::format("`{}` and `{}` would be one file on Windows (names differ only in case, or one is an "
                              "8.3 alias of the other)",
                              *earlier, name));
    }
    const auto word = folder.attributes(entry);
    if (!word) return fail(fmt::format("cannot read `{}`: {}", shown(path), word.error()));
    if (!*word) return fail(fmt::format("`{}` vanished while it was published", shown(path)));
    // Tested before the directory flag, because on Windows a link to a folder carries both flags
    // and would otherwise be entered.
    if ((**word & (attribute::reparse_point | attribute::device)) != 0) return neither(path);
    if ((**word & attribute::directory) != 0) {
      auto opened = folder.open_folder(entry);
      if (!opened) return fail(fmt::format("cannot list `{}`: {}", shown(path), opened.error()));
      // The attributes were read in an earlier call, so what opens now need not be a folder;
      // anything else is refused like a link.
      auto* inner = std::get_if<std::unique_ptr<platform::OpenFolder>>(&*opened);
      if (inner == nullptr) return neither(path);
      return add_folder(**inner, name);
    }
    const auto permissions = fs::status(path, error).permissions();
    if (error) return fail(fmt::format("cannot read `{}`: {}", shown(path), error.message()));
    // Only the owner's execute bit counts: mode 0755 is recorded as executable, 0644 or 0611 is
    // not.
    files.push_back({path, name, (permissions & fs::perms::owner_exec) != fs::perms::none});
    return {};
  }

  static Outcome<void> neither(const fs::path& path) {
    return fail(fmt::format("`{}` is neither a folder nor a regular file", shown(path)));
  }

  fs::path store_;
  extraction::NameCollisions names_;
};

// Owns its bytes, because the reader's buffer is shifted and refilled while the job waits. The
// index is the chunk's place in the stream and the slot of its result.
struct ChunkJob {
  std::size_t index = 0;
  std::vector<std::byte> bytes;
};

struct ChunkDone {
  platform::Sha256Digest sha256{};
  std::uint32_t stored_size = 0;
  bool added = false;  // written by this run
};

// Hashes, compresses and stores chunks on every core while the files are
// read on the caller's thread. At most a few chunks per worker wait in
// memory.
class ChunkWorkers {
 public:
  // hardware_concurrency may return 0, hence the lower bound of one worker. With 8 cores, up to 16
  // chunks wait in the queue while 8 more are being worked on.
  ChunkWorkers(fs::path chunks, int level) : chunks_(std::move(chunks)), level_(level) {
    const unsigned count = std::max(1u, std::thread::hardware_concurrency());
    limit_ = 2 * count;
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
  }
  // Joins the threads on an early return too, as destroying a joinable std::thread ends the
  // program. Chunks still queued are processed first.
  ~ChunkWorkers() { close(); }

  // Copies the chunk into a buffer a finished job gave back (fresh memory
  // for every chunk costs the kernel more than the copy) and queues it.
  void submit(std::size_t index, std::span<const std::byte> bytes) {
    std::unique_lock lock(mutex_);
    // A failure also ends the wait, so the reader isn't held up by a full queue. The chunk is
    // still queued, and the failure comes out of finish.
    room_.wait(lock, [&] { return queue_.size() < limit_ || failure_; });
    ChunkJob job{index, {}};
    // A returned buffer keeps its capacity, so the assign below allocates only when this chunk is
    // larger than that.
    if (!spare_.empty()) {
      job.bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    job.bytes.assign(bytes.begin(), bytes.end());
    // The slot must exist before a worker can take the job. Growing may move the vector, so it
    // happens under the lock the workers hold when they write results.
    if (results_.size() <= job.index) results_.resize(job.index + 1);
    queue_.push_back(std::move(job));
    ready_.notify_one();
  }

  // Waits for every chunk; the results in chunk order, or the first failure.
  Outcome<std::vector<ChunkDone>> finish() {
    // Once the threads are joined nothing else touches the results or the failure, so both are
    // read without the lock.
    close();
    if (failure_) return fail(*failure_);
    return std::move(results_);
  }

 private:
  // Runs twice when finish was called, the second time from the destructor; the joinable test
  // makes the repeat harmless. No chunk may be submitted after it.
  void close() {
    {
      const std::lock_guard lock(mutex_);
      // Set under the mutex so that a worker which has just found the queue empty can't miss the
      // wake-up before it sleeps.
      closed_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  // Each worker has its own compression context, hasher and output buffer, reused for every job.
  // If the context or hasher can't be made, the worker still takes jobs and store reports the
  // failure for each.
  void work() {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    auto hasher = platform::make_sha256();
    std::vector<std::byte> out;
    for (;;) {
      ChunkJob job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
        // The wait ends with an empty queue only after closing, so all the queued chunks are taken
        // before the workers leave.
        if (queue_.empty()) break;
        job = std::move(queue_.front());
        queue_.pop_front();
        room_.notify_one();
      }
      // Hashing, compression and disk writes run outside the lock; only the bookkeeping around
      // them is serialized.
      auto done = store(job, context, hasher ? hasher->get() : nullptr, out);
      const std::lock_guard lock(mutex_);
      spare_.push_back(std::move(job.bytes));
      if (!done) {
        // The first failure recorded wins, which need not be that of the earliest chunk. The other
        // workers carry on with the queue.
        if (!failure_) failure_ = done.error();
        room_.notify_all();
      } else {
        results_[job.index] = *done;
      }
    }
    ZSTD_freeCCtx(context);
  }

  Outcome<ChunkDone> store(const ChunkJob& job, ZSTD_CCtx* context, platform::Sha256* hasher,
                           std::vector<std::byte>& out) {
    if (context == nullptr || hasher == nullptr) return fail("cannot prepare the chunk compression");
    hasher->update(job.bytes);
    auto digest = hasher->finish();
    if (!digest) return fail(digest.error());
    ChunkDone done{*digest, 0, false};
    const fs::path name = chunks_ / platform::sha256_hex(*digest);
    {
      // Claimed once per run, so two equal chunks are not stored twice.
      std::unique_lock lock(mutex_);
      if (auto known = claimed_.find(name.native()); known != claimed_.end()) {
        claimed_cv_.wait(lock, [&] { return known->second != 0; });
        done.stored_size = known->second;
        return done;
      }
      // The claim is made under the same lock as the lookup, so of two workers holding equal
      // chunks only one goes on to write.
      claimed_.emplace(name.native(), 0);
    }
    std::error_code error;
    const auto existing = fs::file_size(name, error);
    // A non-empty file under this name counts as the stored chunk, and its size on disk goes into
    // the manifest. A missing or empty file is written below.
    if (!error && existing > 0) {
      done.stored_size = static_cast<std::uint32_t>(existing);
    } else {
      // This is Zstandard's worst case for the input size, so the compression can't run out of
      // room even on incompressible bytes.
      out.resize(ZSTD_compressBound(job.bytes.size()));
      // The reset clears the parameters as well as the session, so the level and the checksum flag
      // must be set again for each chunk.
      ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
      ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level_);
      ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
      const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), job.bytes.data(), job.bytes.size());
      if (ZSTD_isError(size)) return fail(ZSTD_getErrorName(size));
      // Under a temporary name first: a name in the store is always a whole chunk.
      const fs::path temporary = chunks_ / ("." + platform::sha256_hex(*digest) + ".tmp");
      if (auto written = platform::write_whole_file(temporary, std::span<const std::byte>(out.data(), size));
          !written) {
        return fail(fmt::format("cannot write `{}`: {}", shown(temporary), written.error()));
      }
      if (auto renamed = platform::rename_replacing(temporary, name); !renamed) {
        return fail(fmt::format("cannot write `{}`: {}", shown(name), renamed.error()));
      }
      done.stored_size = static_cast<std::uint32_t>(size);
      done.added = true;
    }
    const std::lock_guard lock(mutex_);
    claimed_[name.native()] = done.stored_size;
    claimed_cv_.notify_all();
    return done;
  }

  fs::path chunks_;
  int level_;
  std::size_t limit_ = 2;
  // Guards the queue, the spare buffers, the results, the claims, the failure and the closed flag.
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::condition_variable claimed_cv_;
  std::deque<ChunkJob> queue_;
  std::vector<std::vector<std::byte>> spare_;
  std::vector<ChunkDone> results_;
  // Keyed by the chunk's path. The value is 0 from the claim until the chunk is stored, then the
  // stored size, which is never 0.
  std::unordered_map<fs::path::string_type, std::uint32_t> claimed_;
  std::optional<Failure> failure_;
  bool closed_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

// The source folder is opened before anything is created, so a wrong path doesn't leave an empty
// store behind.
Outcome<PublishSummary> publish_folder(const fs::path& folder, const fs::path& store, int level) {
  auto top = platform::system_file_removal().open_folder(folder);
  if (!top) return fail(fmt::format("`{}` is not a folder", shown(folder)));
  std::error_code error;
  // Must come before the walk: the walker recognises the store with fs::equivalent, which needs
  // both paths to exist.
  fs::create_directories(store / "chunks", error);
  if (error) return fail(fmt::format("cannot create `{}`: {}", shown(store / "chunks"), error.message()));
  Walker walker(store);
  if (auto walked = walker.add_folder(**top, ""); !walked) return fail(walked.error());

  ContentManifest manifest;
  ChunkWorkers workers(store / "chunks", level);
  // The files' digests on a few threads beside the cutting, each file a job
  // of its own, asked for only once every file is read: waiting for one
  // hashing thread at each of thousands of file ends made the reading wait
  // as long as the hashing took.
  auto file_digests = FileDigests::make();
  if (!file_digests) return fail(file_digests.error());
  std::vector<FileDigests::Job> digest_jobs;
  digest_jobs.reserve(walker.files.size());
  // The stream's bytes not yet cut, from `start` on. Files are read
  // straight into it, and the bytes already cut are dropped only now and
  // then, so each byte is copied as few times as may be.
  std::vector<std::byte> pending;
  constexpr std::size_t read_size = 1 << 20;
  pending.reserve(4 * max_chunk_size + read_size);
  std::size_t start = 0;
  std::vector<std::uint32_t> chunk_sizes;
  // Cuts and submits chunks until the chunker returns 0, meaning it needs more bytes than are
  // pending. With `at_end` set, no more bytes will follow, so the rest is cut too.
  const auto cut = [&](bool at_end) {
    for (;;) {
      const std::span<const std::byte> rest(pending.data() + start, pending.size() - start);
      if (rest.empty()) break;
      const std::size_t length = next_chunk_length(rest, at_end);
      if (length == 0) break;
      // The count of sizes so far is the new chunk's index. The bytes are copied before submit
      // returns, so the buffer may be shifted afterwards.
      workers.submit(chunk_sizes.size(), rest.first(length));
      chunk_sizes.push_back(static_cast<std::uint32_t>(length));
      start += length;
    }
    // Erasing moves all the bytes behind `start`, so it waits until at least two largest chunks'
    // worth can be dropped at once.
    if (start >= 2 * max_chunk_size) {
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
      start = 0;
    }
  };

  // The pending bytes carry over from one file to the next, so a chunk may span several small
  // files.
  for (const auto& found : walker.files) {
    auto file = platform::File::open(found.path, platform::OpenMode::read, platform::LinkAtPath::refuse);
    if (!file) return fail(fmt::format("cannot read `{}`: {}", shown(found.path), file.error()));
    FileRecord record{found.name, 0, found.executable, {}};
    const FileDigests::Job job = (*file_digests)->start();
    for (;;) {
      const std::size_t before = pending.size();
      // Grown by a full read, then shrunk to what arrived: with 100 bytes pending and 40 read, the
      // size goes from 100 to 1048676 and back to 140.
      pending.resize(before + read_size);
      auto got = file->read_some(std::span<std::byte>(pending.data() + before, read_size));
      pending.resize(before + (got ? *got : 0));
      if (!got) return fail(fmt::format("cannot read `{}`: {}", shown(found.path), got.error()));
      if (*got == 0) break;
      // A copy for the hashing: the stream's buffer moves as it is cut.
      const std::span<const std::byte> read(pending.data() + before, *got);
      auto piece = std::make_shared<const std::vector<std::byte>>(read.begin(), read.end());
      const std::span<const std::byte> bytes(*piece);
      (*file_digests)->add(job, std::move(piece), bytes);
      // Counted from the bytes that entered the stream, not taken from the file system, so the
      // files' sizes add up to the chunks' as the manifest reader demands.
      record.size += *got;
      if (pending.size() - start >= 2 * max_chunk_size) cut(false);
    }
    (*file_digests)->close(job);
    digest_jobs.push_back(job);
    manifest.files.push_back(std::move(record));
  }
  // Only here, after the last file, is the stream's tail cut. An empty release gives no chunks at
  // all.
  cut(true);
  // Jobs and file records were appended in step, so index `i` means the same file in both.
  for (std::size_t i = 0; i < digest_jobs.size(); ++i) {
    auto digest = (*file_digests)->wait(digest_jobs[i]);
    if (!digest) return fail(digest.error());
    manifest.files[i].sha256 = *digest;
  }

  auto done = workers.finish();
  if (!done) return fail(done.error());
  PublishSummary summary;
  // A repeated chunk is listed in the manifest each time but counted once. A chunk of 100 stored
  // bytes that occurs three times adds 1 to the chunks and 100 to the stored bytes.
  std::unordered_map<std::string, bool> counted;
  for (std::size_t i = 0; i < chunk_sizes.size(); ++i) {
    const ChunkDone& chunk = (*done)[i];
    manifest.chunks.push_back({chunk.sha256, chunk_sizes[i], chunk.stored_size});
    summary.bytes += chunk_sizes[i];
    if (counted.emplace(platform::sha256_hex(chunk.sha256), true).second) {
      ++summary.chunks;
      summary.stored_bytes += chunk.stored_size;
    }
    // Needs no check for repeats: among equal chunks only the one whose worker wrote the file has
    // this set.
    if (chunk.added) {
      ++summary.new_chunks;
      summary.new_bytes += chunk.stored_size;
    }
  }
  summary.files = manifest.files.size();

  // The name is the digest of these exact bytes, so the same release with the same stored sizes
  // gets the same manifest name.
  const std::string bytes = serialize_manifest(manifest);
  auto hasher = platform::make_sha256();
  if (!hasher) return fail(hasher.error());
  (*hasher)->update(platform::as_bytes(bytes));
  auto digest = (*hasher)->finish();
  if (!digest) return fail(digest.error());
  summary.sha256 = platform::sha256_hex(*digest);
  summary.manifest = summary.sha256 + ".manifest";
  summary.manifest_bytes = bytes.size();
  if (auto written = platform::replace_whole_file(store / summary.manifest, platform::as_bytes(bytes)); !written) {
    return fail(fmt::format("cannot write `{}`: {}", shown(store / summary.manifest), written.error()));
  }
  return summary;
}

}  // namespace ky::content
