// Writes the link fuzzer's seed corpus: scripts of the peers that broke the
// camera for everyone else, and a few ordinary sessions to start from.
//
//   link_seed_writer CORPUS_DIR
//
// Run by hand after a change of LinkScript.h (see platform/fuzz/README.md);
// the fuzzer's finds are never committed here.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LinkScript.h"

namespace fs = std::filesystem;
using namespace platform::fuzzing::link;

namespace {

struct Seed {
  std::string name;
  std::vector<Step> steps;
};

void repeat(std::vector<Step>& steps, int times, const std::vector<Step>& block) {
  for (int i = 0; i < times; ++i) steps.insert(steps.end(), block.begin(), block.end());
}

// One healthy viewer (slot 0) reads and gives back each frame.
const std::vector<Step> kHealthyFrame = {{Op::SendFrame, 0},
                                         {Op::ViewerRead, viewerArg(0, 3)},
                                         {Op::ViewerReturn, viewerArg(0)},
                                         {Op::ReadViewer, viewerArg(0, 3)}};

std::vector<Seed> seeds() {
  std::vector<Seed> all;

  // Two viewers that each keep as many frames as they may, one after the
  // other, beside a healthy one that gives back each frame.
  {
    std::vector<Step> steps = {{Op::StartViewer, 0}, {Op::StartViewer, 1}};
    std::vector<Step> keeping = {{Op::SendFrame, 0},
                                 {Op::ViewerRead, viewerArg(1, 3)},
                                 {Op::ViewerRead, viewerArg(2, 3)},
                                 {Op::ViewerRead, viewerArg(0, 3)},
                                 {Op::ViewerReturn, viewerArg(0)},
                                 {Op::ReadViewer, viewerArg(0, 3)}};
    repeat(steps, 8, keeping);
    steps.push_back({Op::StartViewer, 2});
    repeat(steps, 8, keeping);
    repeat(steps, 8, kHealthyFrame);
    all.push_back({"viewers-at-their-limit", steps});
  }
  // The same through the sink: the host's buffers forwarded while two
  // viewers, one after the other, come to hold what they may.
  {
    std::vector<Step> steps = {{Op::StartSink, 0}, {Op::StartViewer, 0}, {Op::StartViewer, 1}};
    std::vector<Step> forwarding = {{Op::GiveCredit, 0},
                                    {Op::HostRead, 3},
                                    {Op::HostSend, 0},
                                    {Op::ReadSink, 3},
                                    {Op::ForwardSink, 0},
                                    {Op::ReleaseSink, 0},
                                    {Op::ViewerRead, viewerArg(1, 3)},
                                    {Op::ViewerRead, viewerArg(2, 3)},
                                    {Op::ViewerRead, viewerArg(0, 3)},
                                    {Op::ViewerReturn, viewerArg(0)},
                                    {Op::ReadViewer, viewerArg(0, 3)},
                                    {Op::HostRead, 3}};
    repeat(steps, 8, forwarding);
    steps.push_back({Op::StartViewer, 2});
    repeat(steps, 16, forwarding);
    all.push_back({"viewers-at-their-limit-sink", steps});
  }
  // A viewer that never reads its link and returns delivery ids it guesses.
  {
    std::vector<Step> steps = {{Op::StartViewer, 0}, {Op::StartViewer, 1}};
    repeat(steps, 40,
           {{Op::SendFrame, 1},
            {Op::ViewerGuess, viewerArg(1, 0)},
            {Op::ReadViewer, viewerArg(1, 3)},
            {Op::ViewerRead, viewerArg(0, 3)},
            {Op::ViewerReturn, viewerArg(0)},
            {Op::ReadViewer, viewerArg(0, 3)}});
    all.push_back({"viewer-never-reads", steps});
  }
  // A sink client that never reads: it sends against the credits it guesses.
  {
    std::vector<Step> steps = {{Op::StartSink, 0}, {Op::StartViewer, 0}};
    repeat(steps, 40,
           {{Op::GiveCredit, 0},
            {Op::HostGuess, viewerArg(1, 0)},
            {Op::ReadSink, 3},
            {Op::ForwardSink, 0},
            {Op::ReleaseSink, 0},
            {Op::ViewerRead, viewerArg(0, 3)},
            {Op::ViewerReturn, viewerArg(0)},
            {Op::ReadViewer, viewerArg(0, 3)}});
    all.push_back({"sink-client-never-reads", steps});
  }
  // Ordinary sessions: viewers that come and go, surfaces that go, forgets asked.
  {
    std::vector<Step> steps = {{Op::StartViewer, 0}, {Op::StartViewer, 3}};
    for (uint8_t i = 0; i < 40; ++i) {
      steps.push_back({Op::SendFrame, static_cast<uint8_t>(i)});
      steps.push_back({Op::ViewerRead, viewerArg(0, 3)});
      steps.push_back({Op::ViewerRead, viewerArg(3, 3)});
      steps.push_back({Op::ViewerReturn, viewerArg(0)});
      steps.push_back({Op::ViewerReturn, viewerArg(3)});
      steps.push_back({Op::ReadViewer, viewerArg(0, 3)});
      steps.push_back({Op::ReadViewer, viewerArg(3, 3)});
      if (i % 7 == 3) steps.push_back({Op::DropSurface, static_cast<uint8_t>(i)});
      if (i % 9 == 4) steps.push_back({Op::ViewerAskForget, viewerArg(3)});
    }
    steps.push_back({Op::EndViewer, viewerArg(3)});
    steps.push_back({Op::ViewerHangUp, viewerArg(0)});
    all.push_back({"viewers-come-and-go", steps});
  }
  {
    std::vector<Step> steps = {{Op::StartSink, 0}};
    for (uint8_t i = 0; i < 30; ++i) {
      steps.push_back({Op::GiveCredit, 0});
      steps.push_back({Op::HostRead, 3});
      steps.push_back({Op::HostSend, static_cast<uint8_t>(i)});
      steps.push_back({Op::ReadSink, 3});
      steps.push_back({Op::ReleaseSink, 0});
      if (i % 6 == 5) steps.push_back({Op::HostDropSurface, static_cast<uint8_t>(i)});
      if (i == 20) steps.push_back({Op::StartSink, 0});
    }
    steps.push_back({Op::HostHangUp, 0});
    all.push_back({"sink-session", steps});
  }
  // A few surfaces in turn on both legs, as pools recycle them: later
  // frames name their surface by id alone.
  {
    std::vector<Step> steps = {{Op::StartSink, 0}, {Op::StartViewer, 0}};
    for (uint8_t i = 0; i < 24; ++i) {
      uint8_t surface = i % 3;
      steps.insert(steps.end(), {{Op::SendFrame, surface},
                                 {Op::GiveCredit, 0},
                                 {Op::HostRead, 3},
                                 {Op::HostSend, surface},
                                 {Op::ReadSink, 3},
                                 {Op::ForwardSink, 0},
                                 {Op::ReleaseSink, 0},
                                 {Op::ViewerRead, viewerArg(0, 3)},
                                 {Op::ViewerReturn, viewerArg(0)},
                                 {Op::ViewerReturn, viewerArg(0)},
                                 {Op::ReadViewer, viewerArg(0, 3)}});
    }
    all.push_back({"surfaces-in-turn", steps});
  }
  // More surfaces than a link's table keeps, on both legs: sends evict.
  {
    std::vector<Step> steps = {{Op::StartSink, 0}, {Op::StartViewer, 0}};
    for (uint8_t i = 0; i < kOwnSurfaces; ++i) {
      steps.push_back({Op::SendFrame, i});
      steps.push_back({Op::ViewerRead, viewerArg(0, 3)});
      steps.push_back({Op::ViewerReturn, viewerArg(0)});
      steps.push_back({Op::ReadViewer, viewerArg(0, 3)});
      steps.push_back({Op::GiveCredit, 0});
      steps.push_back({Op::HostRead, 3});
      steps.push_back({Op::HostSend, i});
      steps.push_back({Op::ReadSink, 3});
      steps.push_back({Op::ReleaseSink, 0});
    }
    all.push_back({"more-surfaces-than-a-table-keeps", steps});
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  fs::path folder = argv[1];
  fs::create_directories(folder);
  std::vector<Seed> all = seeds();
  for (const Seed& seed : all) {
    std::vector<uint8_t> bytes = encode(seed.steps);
    std::ofstream(folder / seed.name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::printf("%zu seeds in %s\n", all.size(), folder.c_str());
  return 0;
}
