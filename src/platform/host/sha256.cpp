// SHA-256 through libcrypto's digest interface, which picks the processor's
// SHA instructions where there are any.
#include "platform/sha256.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>
#include <utility>

#include <fmt/format.h>

namespace ky::platform {
namespace {

// libcrypto's own description of its most recent failure.
std::string crypto_error_text(std::string_view what) {
  // Takes one code and then empties the thread's error queue, so leftovers are not blamed for a
  // later failure.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fmt::format("{} falló", what);
  char description[256] = {};
  ERR_error_string_n(code, description, sizeof description);
  return fmt::format("{} falló: {}", what, description);
}

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Holds one context that is reused for message after message. It must arrive already initialised,
// which make_sha256 sees to; finish prepares it again for the next message.
class LibcryptoSha256 final : public Sha256 {
 public:
  explicit LibcryptoSha256(Context context) : context_(std::move(context)) {}

  void update(std::span<const std::byte> data) override {
    // update has no way to report an error, so the first failure is remembered, later data is
    // ignored, and finish returns the failure.
    if (failure_.empty() && EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1) {
      failure_ = crypto_error_text("EVP_DigestUpdate");
    }
  }

  Outcome<Sha256Digest> finish() override {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (failure_.empty() &&
        EVP_DigestFinal_ex(context_.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1) {
      failure_ = crypto_error_text("EVP_DigestFinal_ex");
    }
    if (failure_.empty() && length != digest.size()) failure_ = "EVP_DigestFinal_ex: longitud inesperada";
    // The next message starts empty whatever happened to this one.
    std::string failure = std::exchange(failure_, {});
    // The old failure was moved out just before, so an error here belongs to the next message: the
    // current digest is still returned, and the next finish reports it.
    if (EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) failure_ = crypto_error_text("EVP_DigestInit_ex");
    if (!failure.empty()) return fail(std::move(failure));
    return digest;
  }

 private:
  Context context_;
  std::string failure_;
};

}  // namespace

Outcome<std::unique_ptr<Sha256>> make_sha256() {
  Context context(EVP_MD_CTX_new());
  if (!context) return fail(crypto_error_text("EVP_MD_CTX_new"));
  // Initialising here reports a failure to the caller at once, and the context is freed on that
  // return by its owner.
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return fail(crypto_error_text("EVP_DigestInit_ex"));
  return std::unique_ptr<Sha256>(std::make_unique<LibcryptoSha256>(std::move(context)));
}

}  // namespace ky::platform
