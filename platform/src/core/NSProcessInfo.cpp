/*
 * Reports the process id and a system version that comes from an environment variable, not from
 * the host. The variable is parsed when the shared object is first requested and the result is
 * kept for the life of the process.
 */
#include <Foundation/Foundation.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "core/Immortal.h"

namespace {

constexpr const char* kVersionVariable = "TOVELIN_OS_VERSION";
constexpr NSOperatingSystemVersion kDefaultVersion{14, 0, 0};

// "major.minor[.patch]", each part decimal; the default for anything else.
NSOperatingSystemVersion configuredVersion() {
  const char* text = std::getenv(kVersionVariable);
  if (text == nullptr || *text == '\0') return kDefaultVersion;
  long parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = text;
  while (count < 3) {
    char* end = nullptr;
    // Tested before strtol, which would itself accept leading blanks and a sign.
    if (*p < '0' || *p > '9') break;
    parts[count++] = std::strtol(p, &end, 10);
    p = end;
    if (*p != '.') break;
    ++p;
  }
  if (count < 2 || *p != '\0') {
    std::fprintf(stderr, "%s: \"%s\" is not major.minor[.patch]; using 14.0.0\n", kVersionVariable,
                 text);
    return kDefaultVersion;
  }
  return {parts[0], parts[1], parts[2]};
}

}  // namespace

// One shared object, so that its monitor is one lock for the whole process.
std::shared_ptr<NSProcessInfo> NSProcessInfo::processInfo() {
  static platform::Immortal<std::shared_ptr<NSProcessInfo>> info(
      std::make_shared<NSProcessInfo>(configuredVersion()));
  return *info;
}

NSOperatingSystemVersion NSProcessInfo::operatingSystemVersion() const { return version_; }

bool NSProcessInfo::isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const {
  // Tuples compare from the left: 13.5.1 is at least 12.9.9 because 13 already exceeds 12.
  return std::tie(version_.majorVersion, version_.minorVersion, version_.patchVersion) >=
         std::tie(version.majorVersion, version.minorVersion, version.patchVersion);
}

int NSProcessInfo::processIdentifier() const { return static_cast<int>(getpid()); }
