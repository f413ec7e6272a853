// camerad_test_peer: a process the camerad tests start next to themselves.
//
//   camerad_test_peer extension [--uid UID] [--name NAME] [--sink-both-scopes] [--refuse]
//   camerad_test_peer viewer --uid UID --stream NAME [--hold]
//   camerad_test_peer deaf-viewer|deaf-sink|pipeline|start-close --uid UID --stream NAME
//       [--count N] [--viewers N]     (see MisbehavingPeer.h)
#include <cstdio>
#include <cstdlib>
#include <string>

#include "MisbehavingPeer.h"
#include "TestExtension.h"
#include "TestViewer.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: camerad_test_peer extension|viewer [options]\n");
    return 2;
  }
  std::string mode = argv[1];
  camerad_testing::ExtensionOptions extension;
  camerad_testing::ViewerOptions viewer;
  camerad_testing::MisbehaviourOptions misbehaviour;
  for (int i = 2; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (option == "--uid") {
      extension.deviceUid = viewer.deviceUid = misbehaviour.deviceUid = value();
    } else if (option == "--name") {
      extension.deviceName = value();
    } else if (option == "--stream") {
      viewer.streamName = misbehaviour.streamName = value();
    } else if (option == "--count") {
      misbehaviour.count = std::atoi(value().c_str());
    } else if (option == "--viewers") {
      misbehaviour.viewers = std::atoi(value().c_str());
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
  if (mode == "deaf-viewer" || mode == "deaf-sink" || mode == "pipeline" || mode == "start-close")
    return camerad_testing::runMisbehaviour(mode, misbehaviour);
  std::fprintf(stderr, "camerad_test_peer: unknown mode %s\n", mode.c_str());
  return 2;
}
