// camerad_test_peer: a process the camerad tests start next to themselves.
//
//   camerad_test_peer extension [--uid UID] [--name NAME] [--sink-both-scopes] [--refuse]
//   camerad_test_peer viewer --uid UID --stream NAME [--hold]
#include <cstdio>
#include <string>

#include "TestExtension.h"
#include "TestViewer.h"

// Options fill both structures whatever the mode, so one that belongs to the other mode is
// accepted and has no effect. Bad usage ends with 2, apart from the 1 that a failed setup returns.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: camerad_test_peer extension|viewer [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  camerad_testing::ExtensionOptions extension;
  camerad_testing::ViewerOptions viewer;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    // Steps i onto the value so that the loop goes on behind it: in "viewer --uid X --hold", i
    // moves from 2 to 3 here and to 4 in the loop. An option in last place gets an empty string.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (option == "--uid") {
      // Chained so that value() runs once; a second call would swallow the next argument.
      extension.deviceUid = viewer.deviceUid = value();
    } else if (option == "--name") {
      extension.deviceName = value();
    } else if (option == "--stream") {
      viewer.streamName = value();
    } else if (option == "--sink-both-scopes") {
      extension.sinkInBothScopes = true;
    } else if (option == "--refuse") {
      extension.refuseAuthorization = true;
    } else if (option == "--hold") {
      viewer.hold = true;
    } else {
      std::fprintf(stderr, "camerad_test_peer: unknown option %s\n", option.c_str());
      return 2;
    }
  }
  if (mode == "extension") return camerad_testing::runExtension(extension);
  if (mode == "viewer") return camerad_testing::runViewer(viewer);
  std::fprintf(stderr, "camerad_test_peer: unknown mode %s\n", mode.c_str());
  return 2;
}
