// Writes a BGRA frame as a PNG file (RGBA, 8 bits per channel).
//
// Thread-safety: none needed; one call writes one file.
#pragma once

#include <string>

#include "FrameAnalysis.h"

namespace tools {

// True when the file was written; otherwise `error` says why.
bool writePngSnapshot(const std::string& path, const FrameView& frame, std::string* error);

}  // namespace tools
