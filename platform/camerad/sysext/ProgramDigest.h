// The SHA-256 digest of a program file, as camerad records it when the user
// approves an extension and checks it before every launch: a program that
// changed on disk since its approval is not started.
//
// The digest is computed by OpenSSL's libcrypto.
//
// Thread-safety: pure functions of the file system; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace camerad::sysext {

// 64 lower-case hexadecimal digits; nothing when `program` is not a regular
// file that can be read (then `error` says why).
std::optional<std::string> programDigest(const std::filesystem::path& program, std::string* error);

}  // namespace camerad::sysext
