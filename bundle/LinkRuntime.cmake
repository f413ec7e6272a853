# Puts the JavaScript runtime into the bundle as its main executable:
#   cmake -DRUNTIME=/usr/bin/node -DDESTINATION=.../Contents/MacOS/NAME -P LinkRuntime.cmake
# A hard link where the file system allows one (the bundle is rebuilt often
# and the runtime is large), else a copy. A symbolic link would not do: the
# system knows a process by the file it runs, and a symbolic link's target
# lies outside the bundle.
if(EXISTS "${DESTINATION}")
  file(SIZE "${RUNTIME}" runtime_size)
  file(SIZE "${DESTINATION}" destination_size)
  if(runtime_size EQUAL destination_size AND NOT "${RUNTIME}" IS_NEWER_THAN "${DESTINATION}")
    return()
  endif()
  file(REMOVE "${DESTINATION}")
endif()
file(CREATE_LINK "${RUNTIME}" "${DESTINATION}" COPY_ON_ERROR)
