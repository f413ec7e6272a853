/*
 * Checks a frame's layout, then has libpng convert and write it in one call; a failure returns
 * false with the reason in *error, which must not be null.
 */
#include "PngSnapshot.h"

#include <png.h>

#include <climits>

namespace tools {

bool writePngSnapshot(const std::string& path, const FrameView& frame, std::string* error) {
  // Rows may be padded but not shorter than their pixels. The INT_MAX limit keeps the stride cast
  // below from overflowing.
  if (frame.base == nullptr || frame.width == 0 || frame.height == 0 ||
      frame.bytesPerRow < frame.width * 4 || frame.bytesPerRow > INT_MAX) {
    *error = "the frame has no pixels to write";
    return false;
  }
  // libpng's simplified interface reorders BGRA into the file's RGBA itself.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(frame.width);
  image.height = static_cast<png_uint_32>(frame.height);
  image.format = PNG_FORMAT_BGRA;
  // libpng counts the stride in components, here one byte each, so the byte count serves
  // unchanged.
  const auto rowStride = static_cast<png_int_32>(frame.bytesPerRow);
  if (png_image_write_to_file(&image, path.c_str(), 0, frame.base, rowStride, nullptr) == 0) {
    *error = image.message[0] != '\0' ? image.message : "libpng could not write the file";
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace tools
