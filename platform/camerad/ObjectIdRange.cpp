/*
 * Reads a run counter from a file under the root, writes it back one higher, and turns it into an
 * offset of whole id ranges.
 */
#include "ObjectIdRange.h"

#include <filesystem>
#include <fstream>
#include <limits>

namespace camerad {

uint32_t firstObjectIdOfThisRun(const std::string& root, uint32_t firstObjectId) {
  if (root.empty()) return firstObjectId;
  const std::filesystem::path folder = std::filesystem::path(root) / "private/var/db/camerad";
  const std::filesystem::path file = folder / "runs";
  uint64_t runs = 0;
  if (std::ifstream in(file); in) in >> runs;
  // Wraps after as many runs as the id space holds ranges.
  const uint64_t ranges = (std::numeric_limits<uint32_t>::max() - firstObjectId) / kObjectIdsPerRun;
  // The zero case guards the remainder when no whole range fits above firstObjectId.
  const uint64_t range = ranges == 0 ? 0 : runs % ranges;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (std::ofstream out(file, std::ios::trunc); out) out << runs + 1 << '\n';
  // From firstObjectId 100 and a stored count of 2: 100 + 2 * 65536 = 131172.
  return firstObjectId + static_cast<uint32_t>(range * kObjectIdsPerRun);
}

}  // namespace camerad
