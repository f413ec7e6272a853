# cmake -DFOLDER=<dir> -P runpath-origin.cmake
# Makes every shared object in FOLDER look for its libraries beside itself
# only: a RUNPATH becomes exactly $ORIGIN. A file without one needs nothing
# but the system's libraries and is left as it is (the ELF editor can shorten
# an entry but not add one).
file(GLOB objects ${FOLDER}/*.node ${FOLDER}/*.so ${FOLDER}/*.so.*)
foreach(object IN LISTS objects)
  unset(runpath)
  unset(rpath)
  file(READ_ELF ${object} RUNPATH runpath RPATH rpath)
  if(runpath OR rpath)
    file(RPATH_SET FILE ${object} NEW_RPATH "$ORIGIN")
  endif()
endforeach()
