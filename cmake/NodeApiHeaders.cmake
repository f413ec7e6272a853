# tovelin_node_api: the Node-API headers for the modules node loads. They come
# from the npm package node-api-headers, pinned in bridge/package-lock.json,
# so the build never depends on where (or whether) the machine's node keeps
# its own headers. Set TOVELIN_NODE_API_HEADERS to use another folder.
include_guard(GLOBAL)

get_filename_component(bridge_dir ${CMAKE_CURRENT_LIST_DIR}/../bridge ABSOLUTE)
set(npm_headers ${bridge_dir}/node_modules/node-api-headers/include)
find_path(TOVELIN_NODE_API_HEADERS node_api.h
  PATHS ${npm_headers}
  NO_DEFAULT_PATH
  DOC "Folder holding node_api.h (the npm package node-api-headers)")
if(NOT EXISTS "${TOVELIN_NODE_API_HEADERS}/node_api.h")
  if(NOT TOVELIN_NODE_API_HEADERS)
    set(TOVELIN_NODE_API_HEADERS ${npm_headers})
  endif()
  message(FATAL_ERROR
    "The Node-API headers are missing: there is no node_api.h in ${TOVELIN_NODE_API_HEADERS}. "
    "They come from the npm package node-api-headers: run `npm ci` in ${bridge_dir} "
    "(or scripts/ensure-deps.sh, which make runs first), then configure again. "
    "To use other headers, set -DTOVELIN_NODE_API_HEADERS=<folder with node_api.h>.")
endif()

add_library(tovelin_node_api INTERFACE)
target_include_directories(tovelin_node_api SYSTEM INTERFACE ${TOVELIN_NODE_API_HEADERS})
