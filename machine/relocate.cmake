# cmake -DFOLDER=<prebuilds> -DSTRIP=<strip> -P relocate.cmake
# Makes the package's copies whole by themselves: every program and library
# in FOLDER looks for its libraries beside itself, the bundle's programs in
# the bundle's Frameworks, none in the build tree; debug information stays
# with the build tree's copies.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${FOLDER}/*)
foreach(file IN LISTS files)
  file(READ ${file} magic LIMIT 4 HEX)
  if(NOT magic STREQUAL "7f454c46")
    continue()
  endif()
  unset(runpath)
  unset(rpath)
  file(READ_ELF ${file} RUNPATH runpath RPATH rpath)
  if(runpath OR rpath)
    get_filename_component(folder ${file} DIRECTORY)
    if(folder STREQUAL FOLDER OR folder MATCHES "/Frameworks$")
      file(RPATH_SET FILE ${file} NEW_RPATH "$ORIGIN")
    else()
      file(RPATH_SET FILE ${file} NEW_RPATH "$ORIGIN/../Frameworks")
    endif()
  endif()
  execute_process(COMMAND ${STRIP} --strip-debug ${file} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
