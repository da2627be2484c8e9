# rowdot-sweep: the study tool as installed, and in the build's bin beside
# the programs. The same script as scripts/sweep.py, with the suite's
# version filled in and the interpreter that has matplotlib named in its
# first line; it finds the programs beside itself.
set(ROWDOT_SWEEP_PYTHON /usr/bin/python3 CACHE FILEPATH "Python 3 with matplotlib, for the installed rowdot-sweep")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scripts/sweep.py)
file(READ ${PROJECT_SOURCE_DIR}/scripts/sweep.py _sweep)
string(REGEX REPLACE "^#![^\n]*" "#!${ROWDOT_SWEEP_PYTHON}" _sweep "${_sweep}")
string(REPLACE "\"@PROJECT_VERSION@\"" "\"${PROJECT_VERSION}\"" _sweep "${_sweep}")
file(WRITE ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rowdot-sweep "${_sweep}")
file(CHMOD ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rowdot-sweep
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/rowdot-sweep DESTINATION ${CMAKE_INSTALL_BINDIR})
# The Slurm job scripts: one run, and a whole study inside one allocation.
install(PROGRAMS scripts/rowdotfan.sbatch scripts/sweep.sbatch DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/rowdot)
