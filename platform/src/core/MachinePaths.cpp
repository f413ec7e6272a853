/*
 * Maps paths between the simulated machine and the host by adding or removing the root folder.
 * Both directions normalize the path first, so the prefix work sees no dot parts or doubled
 * slashes.
 */
#include "core/MachinePaths.h"

#include <cstdlib>
#include <vector>

namespace platform {

// Keeps a stack of parts: "/a/./b/../c/" pushes a and b, drops b at "..", pushes c and gives
// "/a/c".
std::string lexicallyNormal(std::string_view path) {
  if (path.empty() || path.front() != '/') return std::string(path);
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At the top there is nothing to pop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string normal;
  for (std::string_view part : parts) {
    normal += '/';
    normal += part;
  }
  return normal;
}

std::optional<std::string> machineRoot() {
  const char* root = std::getenv(kMachineRootVariable);
  if (root == nullptr || *root == '\0') return std::nullopt;
  std::string normal = lexicallyNormal(root);
  if (normal == "/") return std::nullopt;  // the host's own root: no mapping
  return normal;
}

std::string hostPathFor(std::string_view simulatedPath) {
  std::optional<std::string> root = machineRoot();
  if (!root || simulatedPath.empty() || simulatedPath.front() != '/') {
    return std::string(simulatedPath);
  }
  std::string normal = lexicallyNormal(simulatedPath);
  return normal == "/" ? *root : *root + normal;
}

std::optional<std::string> simulatedPathFor(std::string_view hostPath) {
  std::optional<std::string> root = machineRoot();
  if (!root) return std::string(hostPath);
  std::string normal = lexicallyNormal(hostPath);
  if (normal == *root) return "/";
  // The slash check keeps whole folder names apart: with root "/sim", "/sim/a" gives "/a" but
  // "/simx/a" lies outside.
  if (normal.size() > root->size() && normal.compare(0, root->size(), *root) == 0 &&
      normal[root->size()] == '/') {
    return normal.substr(root->size());
  }
  return std::nullopt;
}

}  // namespace platform
