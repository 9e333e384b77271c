# GObject-Introspection data (Ptz-1.0.gir and Ptz-1.0.typelib) and the API
# reference rendered from it with gi-docgen.  Both need tools that run on
# the building machine against the libraries just built, so they are off
# when cross-compiling, under the sanitizers (whose runtime the scanner's
# helper program would lack) and when the tools are missing.
option(PTZPORT_INTROSPECTION "Build and install the GObject-Introspection data" ON)
option(PTZPORT_DOCS "Build and install the API reference (needs introspection and gi-docgen)" ON)

set(PTZPORT_GIR_ENABLED OFF)
set(PTZPORT_DOCS_ENABLED OFF)
if(PTZPORT_INTROSPECTION)
  find_program(PTZPORT_G_IR_SCANNER g-ir-scanner)
  find_program(PTZPORT_G_IR_COMPILER g-ir-compiler)
  pkg_check_modules(PTZPORT_GI QUIET gobject-introspection-1.0)
  if(CMAKE_CROSSCOMPILING)
    message(STATUS "Introspection data: off (cross-compiling)")
  elseif(PTZPORT_SANITIZE)
    message(STATUS "Introspection data: off (sanitizer build)")
  elseif(NOT PTZPORT_G_IR_SCANNER OR NOT PTZPORT_G_IR_COMPILER OR NOT PTZPORT_GI_FOUND)
    message(STATUS "Introspection data: off (g-ir-scanner, g-ir-compiler or gobject-introspection-1.0 missing)")
  else()
    set(PTZPORT_GIR_ENABLED ON)
  endif()
endif()

if(PTZPORT_GIR_ENABLED)
  set(PTZPORT_GIR_NAMESPACE Ptz)
  set(PTZPORT_GIR_VERSION 1.0)
  set(PTZPORT_GIR ${CMAKE_BINARY_DIR}/${PTZPORT_GIR_NAMESPACE}-${PTZPORT_GIR_VERSION}.gir)
  set(PTZPORT_TYPELIB ${CMAKE_BINARY_DIR}/${PTZPORT_GIR_NAMESPACE}-${PTZPORT_GIR_VERSION}.typelib)
  # Every public header but the visibility macro.
  file(GLOB PTZPORT_GIR_HEADERS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/include/*.h)
  list(REMOVE_ITEM PTZPORT_GIR_HEADERS ${CMAKE_SOURCE_DIR}/include/ptz_port_export.h)
  list(SORT PTZPORT_GIR_HEADERS)
  # The scanner's own warnings, every one of them fatal: an unannotated or
  # unintrospectable public symbol breaks the build unless it is marked
  # (skip) in its header.
  set(PTZPORT_GIR_SCANNER_COMMAND
    ${CMAKE_COMMAND} -E env CC=${CMAKE_C_COMPILER}
    ${PTZPORT_G_IR_SCANNER}
    --quiet --warn-all --warn-error
    --namespace=${PTZPORT_GIR_NAMESPACE} --nsversion=${PTZPORT_GIR_VERSION}
    --identifier-prefix=PTZ --symbol-prefix=ptz --accept-unprefixed
    --include=GObject-2.0 --include=Gio-2.0 --pkg=gio-2.0 --pkg-export=ptzport
    --c-include=ptzport.h
    --library=ptzport --library=ptzmirel_common
    --library-path=$<TARGET_FILE_DIR:ptzport> --library-path=$<TARGET_FILE_DIR:ptzmirel_common>
    -I${CMAKE_SOURCE_DIR}/include
    --cflags-begin ${GLIB_CFLAGS} --cflags-end
    --output=${PTZPORT_GIR}
    ${PTZPORT_GIR_HEADERS})
  add_custom_command(OUTPUT ${PTZPORT_GIR}
    COMMAND ${PTZPORT_GIR_SCANNER_COMMAND}
    DEPENDS ptzport ptzmirel_common ${PTZPORT_GIR_HEADERS}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    COMMENT "Scanning the public headers for ${PTZPORT_GIR_NAMESPACE}-${PTZPORT_GIR_VERSION}.gir"
    VERBATIM)
  add_custom_command(OUTPUT ${PTZPORT_TYPELIB}
    COMMAND ${PTZPORT_G_IR_COMPILER} --output=${PTZPORT_TYPELIB} ${PTZPORT_GIR}
    DEPENDS ${PTZPORT_GIR}
    COMMENT "Compiling ${PTZPORT_GIR_NAMESPACE}-${PTZPORT_GIR_VERSION}.typelib"
    VERBATIM)
  add_custom_target(ptzport-gir ALL DEPENDS ${PTZPORT_GIR} ${PTZPORT_TYPELIB})
  install(FILES ${PTZPORT_GIR} DESTINATION ${CMAKE_INSTALL_DATADIR}/gir-1.0)
  install(FILES ${PTZPORT_TYPELIB} DESTINATION ${CMAKE_INSTALL_LIBDIR}/girepository-1.0)
endif()

# The API reference: gi-docgen renders the GIR, an overview page and the
# page of the C-only functions and data, made from the header comments.
if(PTZPORT_GIR_ENABLED AND PTZPORT_DOCS)
  find_program(PTZPORT_GI_DOCGEN gi-docgen)
  find_program(PTZPORT_DOC_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(PTZPORT_GI_DOCGEN AND PTZPORT_DOC_PYTHON3)
    set(PTZPORT_DOCS_ENABLED ON)
  else()
    message(STATUS "API reference: off (gi-docgen or python3 missing)")
  endif()
endif()

if(PTZPORT_DOCS_ENABLED)
  set(PTZPORT_DOC_CONTENT ${CMAKE_BINARY_DIR}/doc/content)
  set(PTZPORT_DOC_HTML ${CMAKE_BINARY_DIR}/doc/ptzport)
  configure_file(${CMAKE_SOURCE_DIR}/doc/ptzport.toml.in ${PTZPORT_DOC_CONTENT}/ptzport.toml @ONLY)
  add_custom_command(OUTPUT ${PTZPORT_DOC_HTML}/index.html
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/doc/overview.md ${PTZPORT_DOC_CONTENT}/
    COMMAND ${PTZPORT_DOC_PYTHON3} ${CMAKE_SOURCE_DIR}/doc/header_docs.py c-only ${PTZPORT_GIR}
      ${PTZPORT_DOC_CONTENT}/c-only.md ${PTZPORT_GIR_HEADERS}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PTZPORT_DOC_HTML}
    COMMAND ${PTZPORT_GI_DOCGEN} generate --quiet --fatal-warnings --config ${PTZPORT_DOC_CONTENT}/ptzport.toml
      --content-dir ${PTZPORT_DOC_CONTENT} --output-dir ${PTZPORT_DOC_HTML} --no-namespace-dir
      ${PTZPORT_GIR}
    DEPENDS ${PTZPORT_GIR} ${CMAKE_SOURCE_DIR}/doc/overview.md ${CMAKE_SOURCE_DIR}/doc/header_docs.py
      ${CMAKE_SOURCE_DIR}/doc/ptzport.toml.in
    COMMENT "Rendering the API reference with gi-docgen"
    VERBATIM)
  add_custom_target(ptzport-docs ALL DEPENDS ${PTZPORT_DOC_HTML}/index.html)
  install(DIRECTORY ${PTZPORT_DOC_HTML}/ DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/ptzport)
endif()
