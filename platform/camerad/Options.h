// camerad's command line: a table of options, each with its help text and
// what it sets, so that a service adds its own options in one place
// (daemonOptionTable) without touching the parser.
//
// Thread: main thread, before the daemon runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Daemon.h"

namespace camerad {

struct OptionSpec {
  std::string name;       // "--root"
  std::string valueName;  // "DIR"; empty for a flag
  std::string help;
  // Applies the value (empty for a flag); false with *problem set when it is not acceptable.
  std::function<bool(const std::string& value, std::string* problem)> apply;
};

class OptionTable {
 public:
  void add(OptionSpec spec) { specs_.push_back(std::move(spec)); }
  // Accepts "--name VALUE" and "--name=VALUE".
  bool parse(int argc, char** argv, std::string* problem);
  bool helpRequested() const { return help_; }
  std::string usage(const std::string& program) const;

 private:
  std::vector<OptionSpec> specs_;
  bool help_ = false;
};

// Every option camerad understands, writing into `options`.
OptionTable daemonOptionTable(DaemonOptions& options);

}  // namespace camerad
