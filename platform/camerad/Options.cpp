#include "Options.h"

#include <cstdlib>

namespace camerad {

bool OptionTable::parse(int argc, char** argv, std::string* problem) {
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      help_ = true;
      continue;
    }
    std::string name = argument;
    std::string value;
    bool inlineValue = false;
    if (auto equals = argument.find('='); equals != std::string::npos) {
      name = argument.substr(0, equals);
      value = argument.substr(equals + 1);
      inlineValue = true;
    }
    const OptionSpec* spec = nullptr;
    for (const auto& candidate : specs_) {
      if (candidate.name == name) spec = &candidate;
    }
    if (spec == nullptr) {
      *problem = "unknown option " + name;
      return false;
    }
    if (spec->valueName.empty()) {
      if (inlineValue) {
        *problem = name + " takes no value";
        return false;
      }
    } else if (!inlineValue) {
      if (i + 1 >= argc) {
        *problem = name + " needs a value (" + spec->valueName + ")";
        return false;
      }
      value = argv[++i];
    }
    if (!spec->apply(value, problem)) return false;
  }
  return true;
}

std::string OptionTable::usage(const std::string& program) const {
  std::string text = "usage: " + program + " [options]\n";
  for (const auto& spec : specs_) {
    std::string left = "  " + spec.name + (spec.valueName.empty() ? "" : " " + spec.valueName);
    if (left.size() < 30) left.resize(30, ' ');
    text += left + " " + spec.help + "\n";
  }
  return text;
}

OptionTable daemonOptionTable(DaemonOptions& options) {
  OptionTable table;
  table.add({"--root", "DIR", "the simulated machine's file system (created when missing)",
             [&options](const std::string& value, std::string* problem) {
               if (value.empty()) {
                 *problem = "--root needs a folder";
                 return false;
               }
               options.root = value;
               return true;
             }});
  table.add({"--socket", "PATH", "where to listen for the machine's processes",
             [&options](const std::string& value, std::string* problem) {
               if (value.empty()) {
                 *problem = "--socket needs a path";
                 return false;
               }
               options.socketPath = value;
               return true;
             }});
  table.add({"--allow-manual-publish", "",
             "let any process of this user publish cameras (tests and tools)",
             [&options](const std::string&, std::string*) {
               options.allowManualPublish = true;
               return true;
             }});
  table.add({"--max-connections-per-user", "N",
             "connections one user may hold open at once (default 256)",
             [&options](const std::string& value, std::string* problem) {
               char* end = nullptr;
               unsigned long limit = std::strtoul(value.c_str(), &end, 10);
               if (value.empty() || *end != '\0' || limit == 0 || limit > 65536) {
                 *problem = "--max-connections-per-user needs a number from 1 to 65536";
                 return false;
               }
               options.maxConnectionsPerUser = static_cast<size_t>(limit);
               return true;
             }});
  return table;
}

}  // namespace camerad
