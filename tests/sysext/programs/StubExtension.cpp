// A stand-in extension program for the manager's tests: it records how
// camerad started it in ROOT/launched/<pid> and lives until camerad closes
// its connection or ends it.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

int main() {
  const char* root = std::getenv("TOVELIN_MACHINE_ROOT");
  const char* bundle = std::getenv("TOVELIN_MAIN_BUNDLE");
  const char* connection = std::getenv("CAMERAD_CONNECTION_FD");
  if (root == nullptr || connection == nullptr) return 2;
  const int fd = std::atoi(connection);
  const std::filesystem::path folder = std::filesystem::path(root) / "launched";
  std::filesystem::create_directories(folder);
  const auto record = folder / std::to_string(::getpid());
  {
    std::ofstream out(record.string() + ".tmp");
    out << "bundle=" << (bundle != nullptr ? bundle : "") << "\n"
        << "connection=" << (::fcntl(fd, F_GETFD) >= 0 ? "open" : "closed") << "\n";
  }
  std::filesystem::rename(record.string() + ".tmp", record);
  // camerad closing the connection is the end of this run.
  char byte;
  while (::read(fd, &byte, 1) > 0) {
  }
  return 0;
}
