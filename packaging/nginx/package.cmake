# libnginx-mod-http-brezlin: the nginx module packaged as Debian's own
# libnginx-mod-* are, a CPack component of the same build. It loads only into
# the nginx whose ABI nginx-dev describes, so it depends on that ABI's
# virtual package rather than on an nginx version.
if(NOT TARGET ngx_http_brezlin_module)
  return()
endif()

file(STRINGS ${BREZLIN_NGINX_SOURCE}/debian/libnginx-mod.abisubstvars abi REGEX "^nginx:abi=")
if(NOT abi MATCHES "^nginx:abi=(nginx-abi-[^ ]+)$")
  message(FATAL_ERROR "nginx-dev names no nginx ABI (debian/libnginx-mod.abisubstvars)")
endif()
set(BREZLIN_NGINX_ABI ${CMAKE_MATCH_1})

set(nginx_doc ${CMAKE_INSTALL_DATAROOTDIR}/doc/libnginx-mod-http-brezlin)
install(TARGETS ngx_http_brezlin_module LIBRARY DESTINATION lib/nginx/modules COMPONENT nginx)
install(FILES nginx/mod-http-brezlin.conf
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/nginx/modules-available COMPONENT nginx)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
        DESTINATION ${nginx_doc} COMPONENT nginx)

list(APPEND CPACK_COMPONENTS_ALL nginx)
set(CPACK_DEBIAN_NGINX_PACKAGE_NAME libnginx-mod-http-brezlin)
set(CPACK_DEBIAN_NGINX_PACKAGE_SECTION httpd)
# dpkg-shlibdeps adds the libraries; the ABI is what nginx checks on load.
set(CPACK_DEBIAN_NGINX_PACKAGE_DEPENDS ${BREZLIN_NGINX_ABI})
set(CPACK_DEBIAN_NGINX_PACKAGE_RECOMMENDS nginx)
string(CONCAT CPACK_DEBIAN_NGINX_DESCRIPTION
       "nginx module hiding e-mail addresses from harvesters\n"
       "ngx_http_brezlin_module, an nginx filter, rewrites each mail link and\n"
       "address in the HTML pages nginx sends (static files, FastCGI and\n"
       "proxied pages, as they stream) into a snippet that shows readers a\n"
       "working link while harvesters find no address. It is enabled for\n"
       "nginx once installed and acts where the configuration says brezlin on.")
set(CPACK_DEBIAN_NGINX_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/nginx/postinst ${CMAKE_CURRENT_SOURCE_DIR}/nginx/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/nginx/postrm)
