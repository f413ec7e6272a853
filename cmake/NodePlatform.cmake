# node's names for this system and processor, as in process.platform and
# process.arch: node_platform and node_arch, in the scope that includes this
# file, for the npm packages' prebuilds/<platform>-<arch>/ folders.
string(TOLOWER ${CMAKE_SYSTEM_NAME} node_platform)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(node_arch x64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(node_arch arm64)
else()
  set(node_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
