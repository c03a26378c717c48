# Strips the staged programs and httpd module as dh_strip does: beyond what
# CPACK_STRIP_FILES takes out, the compiler's .comment section goes too.
# Each package (component) is staged in a folder of its own.
file(GLOB programs ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/bin/*
     ${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/usr/lib/apache2/modules/*.so)
if(NOT programs)
  message(FATAL_ERROR "No programs staged in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_BREZLIN_STRIP} --remove-section=.comment --remove-section=.note
                          --strip-unneeded ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
