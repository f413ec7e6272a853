// What a link fuzzer's input means: a script of steps taken by the three
// kinds of peer a link joins (the extension, its viewers, the sink's
// client), shared by the fuzzer and the program that writes its seeds.
//
// Input layout: two bytes per step, the op (taken modulo kOpCount) and its
// argument; a trailing odd byte is ignored. Every op is meaningful in every
// state (an op that has nothing to act on does nothing), so any mutation of
// a script is another script. At most kMostSteps steps run, so that every
// input is bounded in time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::fuzzing::link {

enum class Op : uint8_t {
  // The extension.
  SendFrame,    // arg: which of its own surfaces; the fan-out sends it to every viewer
  DropSurface,  // arg: which of its own surfaces its pool lets go
  ReadViewer,   // arg: viewer (low 2 bits) and messages to read (the rest, plus 1)
  GiveCredit,   // a consume request: a credit on the sink link
  ReadSink,     // arg: messages to read from the sink link (plus 1)
  ReleaseSink,  // arg: which held sink buffer it lets go
  ForwardSink,  // arg: which held sink buffer goes to the fan-out
  EndViewer,    // arg: viewer; its session is over (the client stopped)
  // A viewer.
  StartViewer,      // arg: viewer slot; a new viewer on a new link
  ViewerRead,       // arg: viewer (low 2 bits) and messages to read (the rest, plus 1)
  ViewerReturn,     // arg: viewer (low 2 bits) and which held frame it lets go (the rest)
  ViewerGuess,      // arg: viewer (low 2 bits) and how far back from the newest delivery id
  ViewerAskForget,  // arg: viewer; asks the extension to forget every surface it gave
  ViewerHangUp,     // arg: viewer; its process closes its end of the link
  // The sink's client (the host).
  StartSink,        // a new sink session on a new link, ending the one before
  HostRead,         // arg: messages to read (plus 1)
  HostSend,         // arg: which of its surfaces, sent against its oldest credit
  HostGuess,        // arg: surface (low 2 bits), and how far back from the newest consume id
  HostDropSurface,  // arg: which of its surfaces its pool lets go
  HostHangUp,       // its process closes its end of the sink link
  Count,
};
inline constexpr uint8_t kOpCount = static_cast<uint8_t>(Op::Count);
inline constexpr size_t kMostSteps = 4096;
inline constexpr size_t kViewerSlots = 4;
// Surfaces each of the extension and the host may have: more than a link's
// table keeps, so that sends evict.
inline constexpr size_t kOwnSurfaces = 40;

struct Step {
  Op op;
  uint8_t arg = 0;
};

inline std::vector<uint8_t> encode(const std::vector<Step>& steps) {
  std::vector<uint8_t> bytes;
  for (const Step& step : steps) {
    bytes.push_back(static_cast<uint8_t>(step.op));
    bytes.push_back(step.arg);
  }
  return bytes;
}

// An argument naming a viewer and a number: the viewer in the low two bits.
inline constexpr uint8_t viewerArg(size_t viewer, size_t number = 0) {
  return static_cast<uint8_t>((viewer & 3) | (number << 2));
}

}  // namespace platform::fuzzing::link
