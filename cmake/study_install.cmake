# rowdot-sweep: the study tool as installed, and in the build's bin beside
# the programs. One file, as today's users know it: a zip archive of the
# package study/sweep/ with study/rowdot-sweep.py as its __main__.py, which
# Python runs as it is, behind a first line naming the interpreter that has
# matplotlib, and with the suite's version filled in. It finds the programs
# beside itself, and a copy of it runs wherever it is put.
set(ROWDOT_SWEEP_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with matplotlib, for the installed rowdot-sweep")
file(GLOB _sweep_package RELATIVE ${PROJECT_SOURCE_DIR}/study CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/study/sweep/*.py ${PROJECT_SOURCE_DIR}/study/sweep/*.html)
set(_sweep_stage ${CMAKE_BINARY_DIR}/rowdot-sweep.d)
file(REMOVE_RECURSE ${_sweep_stage})
foreach(_file rowdot-sweep.py ${_sweep_package})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/study/${_file})
  file(READ ${PROJECT_SOURCE_DIR}/study/${_file} _text)
  string(REPLACE "\"@PROJECT_VERSION@\"" "\"${PROJECT_VERSION}\"" _text "${_text}")
  if(_file STREQUAL "rowdot-sweep.py")
    set(_file __main__.py)
  endif()
  file(WRITE ${_sweep_stage}/${_file} "${_text}")
endforeach()
# A fixed time on every member: the same sources make the same bytes.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${CMAKE_BINARY_DIR}/rowdot-sweep.zip --format=zip
                        "--mtime=2000-01-01 00:00:00 UTC" __main__.py ${_sweep_package}
  WORKING_DIRECTORY ${_sweep_stage} COMMAND_ERROR_IS_FATAL ANY)
file(WRITE ${CMAKE_BINARY_DIR}/rowdot-sweep.head "#!${ROWDOT_SWEEP_PYTHON}\n")
file(MAKE_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY})
# Python finds the archive behind the first line: a zip is read from its end.
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${CMAKE_BINARY_DIR}/rowdot-sweep.head ${CMAKE_BINARY_DIR}/rowdot-sweep.zip
  OUTPUT_FILE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rowdot-sweep COMMAND_ERROR_IS_FATAL ANY)
file(CHMOD ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rowdot-sweep
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rowdot-sweep DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Slurm job scripts: one run, and a whole study inside one allocation.
install(PROGRAMS scripts/rowdotfan.sbatch scripts/sweep.sbatch DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/rowdot)
