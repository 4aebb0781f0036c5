// Host stand-in for the user's data protection: XChaCha20-Poly1305 under a
// 32-byte key that belongs to the user, kept mode 0600 under
// $XDG_DATA_HOME/ky-arvendel (default ~/.local/share). The entropy is bound
// in as associated data, so a blob only opens with the entropy it was made
// with. Blob layout: "KYD" + format byte 1, 24-byte nonce, ciphertext + tag.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/host/posix_error.h"

namespace ky::platform {
namespace {

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

constexpr std::array<std::byte, 4> blob_prefix = {std::byte{'K'}, std::byte{'Y'}, std::byte{'D'},
                                                  std::byte{1}};
constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t tag_size = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t blob_overhead = blob_prefix.size() + nonce_size + tag_size;

const unsigned char* bytes_of(std::span<const std::byte> data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

std::string damaged_blob_text() { return host::errno_text(EBADMSG); }

Outcome<std::filesystem::path> key_path() {
  std::filesystem::path base;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/') {
    base = data_home;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] == '\0') return fail(system_error_text("HOME is not set", ENOENT));
    base = std::filesystem::path(home) / ".local" / "share";
  }
  return base / "ky-arvendel" / "data-protection.key";
}

struct Descriptor {
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// nullopt when there is no key yet.
Outcome<std::optional<Key>> read_key(const std::filesystem::path& path) {
  Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<Key>();
    return fail(host::last_errno_text());
  }
  struct stat info {};
  if (::fstat(file.fd, &info) != 0) return fail(host::last_errno_text());
  Key key{};
  // Never replaced by a fresh one: that would lose every blob made before.
  if (!S_ISREG(info.st_mode) || static_cast<std::size_t>(info.st_size) != key.size()) {
    return fail(system_error_text("damaged data protection key", EBADMSG));
  }
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t got = ::read(file.fd, key.data() + done, key.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(host::last_errno_text());
    if (got == 0) return fail(system_error_text("damaged data protection key", EBADMSG));
    done += static_cast<std::size_t>(got);
  }
  return std::optional<Key>(key);
}

Outcome<void> write_key_file(int fd, const Key& key) {
  std::size_t done = 0;
  while (done < key.size()) {
    const ssize_t put = ::write(fd, key.data() + done, key.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return fail(host::last_errno_text());
    done += static_cast<std::size_t>(put);
  }
  if (::fsync(fd) != 0) return fail(host::last_errno_text());
  return {};
}

// Two processes may meet here with no key yet. Each writes a complete key to
// its own temporary file and links it into place; link() never replaces, so
// exactly one wins and the loser reads the winner's key.
Outcome<Key> create_key(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  std::error_code error;
  std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return fail(system_error_text(error));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(host::last_errno_text());

  std::string temporary = (folder / ".data-protection.key.XXXXXX").string();
  Descriptor file{::mkstemp(temporary.data())};  // mode 0600
  if (file.fd < 0) return fail(host::last_errno_text());
  Key key{};
  randombytes_buf(key.data(), key.size());
  auto written = write_key_file(file.fd, key);
  const int linked = written ? ::link(temporary.c_str(), path.c_str()) : -1;
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (!written) return fail(written.error());
  if (linked == 0) return key;
  if (link_error != EEXIST) return fail(host::errno_text(link_error));
  auto winner = read_key(path);
  if (!winner) return fail(winner.error());
  if (!*winner) return fail(host::errno_text(ENOENT));
  return **winner;
}

class HostDataProtection final : public DataProtection {
 public:
  Outcome<std::vector<std::byte>> protect(std::span<const std::byte> data,
                                          std::span<const std::byte> entropy) override {
    auto key = current_key(true);
    if (!key) return fail(key.error());
    std::vector<std::byte> blob(blob_overhead + data.size());
    std::copy(blob_prefix.begin(), blob_prefix.end(), blob.begin());
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data() + blob_prefix.size());
    randombytes_buf(nonce, nonce_size);
    unsigned long long sealed = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + nonce_size, &sealed, bytes_of(data), data.size(),
                                               bytes_of(entropy), entropy.size(), nullptr, nonce,
                                               key->data());
    blob.resize(blob_prefix.size() + nonce_size + static_cast<std::size_t>(sealed));
    return blob;
  }

  Outcome<std::vector<std::byte>> unprotect(std::span<const std::byte> blob,
                                            std::span<const std::byte> entropy) override {
    if (blob.size() < blob_overhead || !std::equal(blob_prefix.begin(), blob_prefix.end(), blob.begin())) {
      return fail(damaged_blob_text());
    }
    // A user with no key yet has protected nothing, and reading makes none.
    auto key = current_key(false);
    if (!key) return fail(key.error());
    const auto* nonce = bytes_of(blob.subspan(blob_prefix.size(), nonce_size));
    const auto sealed = blob.subspan(blob_prefix.size() + nonce_size);
    std::vector<std::byte> data(blob.size() - blob_overhead);
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(data.data()), &opened,
                                                   nullptr, bytes_of(sealed), sealed.size(),
                                                   bytes_of(entropy), entropy.size(), nonce,
                                                   key->data()) != 0) {
      return fail(damaged_blob_text());
    }
    data.resize(static_cast<std::size_t>(opened));
    return data;
  }

 private:
  // The key follows HOME and XDG_DATA_HOME as they are now, so a process (or
  // a test) that points them elsewhere gets that user's key.
  Outcome<Key> current_key(bool create) {
    static const int sodium_status = sodium_init();
    if (sodium_status < 0) return fail(system_error_text("libsodium could not start", ENOSYS));
    auto path = key_path();
    if (!path) return fail(path.error());
    const std::lock_guard lock(mutex_);
    if (auto found = keys_.find(path->string()); found != keys_.end()) return found->second;
    auto existing = read_key(*path);
    if (!existing) return fail(existing.error());
    if (!*existing && !create) return fail(damaged_blob_text());
    auto key = *existing ? Outcome<Key>(**existing) : create_key(*path);
    if (key) keys_.emplace(path->string(), *key);
    return key;
  }

  std::mutex mutex_;
  std::map<std::string, Key> keys_;
};

}  // namespace

DataProtection& system_data_protection() {
  static HostDataProtection instance;
  return instance;
}

}  // namespace ky::platform
