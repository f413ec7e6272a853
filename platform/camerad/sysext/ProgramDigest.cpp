/*
 * Hashes a program file with SHA-256 in chunks and returns the digest as hex text. The file is
 * opened once, and both the type check and the reads use that descriptor, so they concern the same
 * file. Any failure ends the call with no digest and a reason in `error`, if the caller gave one.
 */
#include "ProgramDigest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace camerad::sysext {

namespace {

// Owns the descriptor, so that every early return closes it. Copying is disabled because two
// owners would close it twice.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::optional<std::string> failed(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> programDigest(const std::filesystem::path& program, std::string* error) {
  const OpenFile file(::open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  const int fd = file.get();
  if (fd < 0) return failed(error, program.string() + ": " + std::strerror(errno));
  struct stat status {};
  // A directory can be opened read-only, so it is turned away here and not by open().
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    return failed(error, program.string() + " is not a regular file");
  }
  const std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return failed(error, "SHA-256 is not available");
  }
  std::array<unsigned char, 64 * 1024> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before any data arrived; try again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(error, program.string() + ": " + std::strerror(errno));
    if (got == 0) break;
    if (EVP_DigestUpdate(context.get(), chunk.data(), static_cast<size_t>(got)) != 1) {
      return failed(error, "SHA-256 failed");
    }
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
    return failed(error, "SHA-256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xBA becomes "ba".
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace camerad::sysext
