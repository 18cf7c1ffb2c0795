# Installs the build into scratch DESTDIRs and checks that the three programs land where
# the README says they are: with the README's prefix /usr, and with another prefix, which
# must not move qxvchelper from the one path the plug-in starts.
#   cmake -DBUILD_DIR=<build> -DREADME=<README.md> -P CheckInstall.cmake
string(RANDOM LENGTH 10 _tag)
string(MD5 _build ${BUILD_DIR})
string(SUBSTRING ${_build} 0 8 _build)
set(_scratch /tmp/qx-install.${_build}.${_tag})
file(REMOVE_RECURSE ${_scratch})
set(_failures "")

# Installs with the prefix into its own stage; _files gets what landed there.
function(install_into prefix stage)
  file(MAKE_DIRECTORY ${stage})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${stage} ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    set(_failures "${_failures}cmake --install --prefix ${prefix} failed (${rc}):\n${out}\n" PARENT_SCOPE)
  endif()
  file(GLOB_RECURSE files RELATIVE ${stage} ${stage}/*)
  list(SORT files)
  set(_files "${files}" PARENT_SCOPE)
endfunction()

install_into(/usr ${_scratch}/usr-prefix)
if(NOT _files STREQUAL "usr/bin/ScribotInit;usr/lib/inkchannel.so;usr/lib/qxvchelper")
  string(APPEND _failures "installed with prefix /usr: ${_files}\n")
endif()
foreach(_program usr/bin/ScribotInit usr/lib/qxvchelper)
  execute_process(COMMAND test -x ${_scratch}/usr-prefix/${_program} RESULT_VARIABLE _x)
  if(NOT _x EQUAL 0)
    string(APPEND _failures "not executable: /${_program}\n")
  endif()
endforeach()

install_into(/opt/qx ${_scratch}/other-prefix)
if(NOT _files STREQUAL "opt/qx/bin/ScribotInit;opt/qx/lib/inkchannel.so;usr/lib/qxvchelper")
  string(APPEND _failures "installed with prefix /opt/qx: ${_files}\n")
endif()

file(READ ${README} _readme)
foreach(_text "cmake --install build/plain --prefix /usr" /usr/bin/ScribotInit /usr/lib/qxvchelper
              /usr/lib/inkchannel.so)
  string(FIND "${_readme}" "${_text}" _at)
  if(_at EQUAL -1)
    string(APPEND _failures "the README does not name ${_text}\n")
  endif()
endforeach()

file(REMOVE_RECURSE ${_scratch})
if(_failures)
  message(FATAL_ERROR "${_failures}")
endif()
