# The product's contract in one place: the identifiers, the names and the one
# frame shape that both deliverables, the tools and every suite agree on.
# Written once here, into a C++ header (generated/TovelinIdentity.h, target
# tovelin_identity) and a JSON file (generated/identity.json) that the
# JavaScript suites and scripts read.

# The host application's bundle identifier, which is also its signing identifier.
set(TOVELIN_APP_IDENTIFIER "${TOVELIN_IDENTIFIER_PREFIX}.desktop")
# Its main executable (CFBundleExecutable): the JavaScript runtime the host
# application runs in, the way a packaged desktop application ships its own.
set(TOVELIN_APP_EXECUTABLE "TovelinRuntime")
set(TOVELIN_CAMERA_NAME "Tovelin Camera")
set(TOVELIN_SINK_STREAM_NAME "Tovelin Camera Sink")
set(TOVELIN_PRODUCT_NAME "Tovelin")
set(TOVELIN_DEVICE_UID "0872CB17-B947-438A-B9E9-B2BB9889DBAD")
set(TOVELIN_SOURCE_STREAM_UID "DD3A88D7-EAB8-4CEB-8A57-E9B31BD44A5D")
set(TOVELIN_SINK_STREAM_UID "73B36C4A-C775-49D8-AE4D-7159F854F120")

set(TOVELIN_FRAME_WIDTH 1280)
set(TOVELIN_FRAME_HEIGHT 720)
set(TOVELIN_FRAME_PIXEL_FORMAT "BGRA")  # four bytes per pixel: blue, green, red, alpha
set(TOVELIN_FRAME_RATE 30)
math(EXPR TOVELIN_FRAME_ROW_BYTES "${TOVELIN_FRAME_WIDTH} * 4")
math(EXPR TOVELIN_FRAME_BYTES "${TOVELIN_FRAME_ROW_BYTES} * ${TOVELIN_FRAME_HEIGHT}")
# The four-character code, first character in the most significant byte.
string(HEX "${TOVELIN_FRAME_PIXEL_FORMAT}" TOVELIN_FRAME_PIXEL_FORMAT_HEX)

configure_file(${CMAKE_CURRENT_LIST_DIR}/TovelinIdentity.h.in
               ${CMAKE_BINARY_DIR}/generated/TovelinIdentity.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/identity.json.in
               ${CMAKE_BINARY_DIR}/generated/identity.json @ONLY)
add_library(tovelin_identity INTERFACE)
target_include_directories(tovelin_identity INTERFACE ${CMAKE_BINARY_DIR}/generated)
