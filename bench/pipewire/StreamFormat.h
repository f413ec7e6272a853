// The one video format both ends of the PipeWire peer offer: 1280x720 BGRx
// at 30 fps.
#pragma once

#include <spa/param/video/format-utils.h>

#include "Frame.h"

namespace pwbench {

// Builds the EnumFormat parameter into the caller's builder (whose storage
// must outlive the returned pod).
inline const spa_pod *buildVideoFormat(spa_pod_builder *builder) {
  spa_video_info_raw info{};
  info.format = SPA_VIDEO_FORMAT_BGRx;
  info.size = SPA_RECTANGLE(kWidth, kHeight);
  info.framerate = SPA_FRACTION(kFps, 1);
  return spa_format_video_raw_build(builder, SPA_PARAM_EnumFormat, &info);
}

}  // namespace pwbench
