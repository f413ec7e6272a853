// A stream format keeps its own reference to its format description, so the
// description lives exactly as long as the format. Immutable after creation;
// safe to read from any thread.
#include <CoreMediaIO/CMIOExtension.h>

#include <utility>

std::shared_ptr<CMIOExtensionStreamFormat>
CMIOExtensionStreamFormat::streamFormatWithFormatDescription(
    CMFormatDescriptionRef formatDescription, CMTime maxFrameDuration, CMTime minFrameDuration,
    std::vector<CMTime> validFrameDurations) {
  return std::make_shared<CMIOExtensionStreamFormat>(
      formatDescription, maxFrameDuration, minFrameDuration, std::move(validFrameDurations));
}

CMIOExtensionStreamFormat::CMIOExtensionStreamFormat(CMFormatDescriptionRef formatDescription,
                                                     CMTime maxFrameDuration,
                                                     CMTime minFrameDuration,
                                                     std::vector<CMTime> validFrameDurations)
    : formatDescription_(formatDescription),
      maxFrameDuration_(maxFrameDuration),
      minFrameDuration_(minFrameDuration),
      validFrameDurations_(std::move(validFrameDurations)) {
  if (formatDescription_ != nullptr) CFRetain(formatDescription_);
}

CMIOExtensionStreamFormat::~CMIOExtensionStreamFormat() {
  if (formatDescription_ != nullptr) CFRelease(formatDescription_);
}
