# Strips the staged programs and server modules as dh_strip does: beyond what
# CPACK_STRIP_FILES takes out, the compiler's .comment section goes too.
# Each package (component) is staged in a folder of its own.
set(staged ${CPACK_TEMPORARY_INSTALL_DIRECTORY})
file(GLOB programs ${staged}/*/usr/bin/*)
if(NOT programs)
  message(FATAL_ERROR "No programs staged in ${staged}")
endif()
file(GLOB modules ${staged}/*/usr/lib/apache2/modules/*.so ${staged}/*/usr/lib/nginx/modules/*.so)
foreach(program ${programs} ${modules})
  execute_process(COMMAND ${CPACK_BREZLIN_STRIP} --remove-section=.comment --remove-section=.note
                          --strip-unneeded ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
