// Clients that misbehave towards a camera's extension the way a careless or
// hostile program of the same user could, with the protocol library alone:
//
//   deaf-viewer   starts the output stream, reads one frame off its link and
//                 never reads again, but keeps returning the delivery ids it
//                 guesses (ids are handed out in order), so frames keep going
//                 to it while its socket fills
//   deaf-sink     starts the sink stream, reads its first credit and never
//                 reads again, and keeps sending black frames against the
//                 credits it guesses (consume requests are numbered in order)
//   pipeline      sends `count` start/stop pairs of the stream on one
//                 connection without waiting for the replies, then reads them
//   start-close   makes `count` connections that each start the stream and close
//
// Each prints "ready ..." once it has done its part; deaf-viewer and
// deaf-sink then go on misbehaving until stdin closes.
#pragma once

#include <string>

namespace camerad_testing {

struct MisbehaviourOptions {
  std::string deviceUid;
  std::string streamName;
  int count = 1;
  // Viewers taking the frames, healthy ones included: the pace of the ids.
  int viewers = 2;
};

int runMisbehaviour(const std::string& mode, const MisbehaviourOptions& options);

}  // namespace camerad_testing
