# Libraries and programs. Sources are picked up by folder, so a new component is
# a new file pair and nothing else.

# The closed utility library's stand-in, linked by name like the real one.
add_library(kx410 SHARED platform/kx410/kx410.cc)
target_include_directories(kx410 PUBLIC platform/kx410)
set_target_properties(kx410 PROPERTIES OUTPUT_NAME kx410)

# Shared libraries must resolve every symbol at link time; clang's sanitizer
# runtimes (fuzz preset) live only in the executables, so the check is off there.
set(PLUGIN_LINK_CHECK -Wl,--no-undefined)
if(CORVANE_FUZZ)
  set(PLUGIN_LINK_CHECK "")
endif()

# Error table shared by both plug-ins.
add_library(camerror_obj OBJECT framework/CamError.cc)
target_include_directories(camerror_obj PUBLIC ${PROJECT_SOURCE_DIR})

# Resources compiled into the camera plug-in.
file(GLOB CORVANE_RESOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/grandeye/resources/*.xml)
set(RESOURCE_CC ${CMAKE_BINARY_DIR}/generated/ResourceData.cc)
add_custom_command(
  OUTPUT ${RESOURCE_CC}
  COMMAND ${CMAKE_COMMAND} -DOUT=${RESOURCE_CC} -DDIR=${PROJECT_SOURCE_DIR}/grandeye/resources
          -P ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
  DEPENDS ${CORVANE_RESOURCES} ${PROJECT_SOURCE_DIR}/cmake/EmbedResources.cmake
  COMMENT "Embedding capability descriptions")

file(GLOB CORVANE_SOURCES CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/framework/*.cc
  ${PROJECT_SOURCE_DIR}/framework/ombrix_mtd/*.cc
  ${PROJECT_SOURCE_DIR}/grandeye/*.cc
  ${PROJECT_SOURCE_DIR}/platform/*.cc)
list(REMOVE_ITEM CORVANE_SOURCES ${PROJECT_SOURCE_DIR}/framework/CamError.cc)

add_library(corvane_obj OBJECT ${CORVANE_SOURCES} ${RESOURCE_CC})
target_include_directories(corvane_obj PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/framework)
target_link_libraries(corvane_obj PUBLIC Boost::thread Boost::chrono Boost::system CURL::libcurl kx410 Threads::Threads ${CMAKE_DL_LIBS})

# The camera-driver plug-in.
add_library(corvane SHARED $<TARGET_OBJECTS:corvane_obj> $<TARGET_OBJECTS:camerror_obj>)
target_link_libraries(corvane PRIVATE corvane_obj)
target_link_options(corvane PRIVATE ${PLUGIN_LINK_CHECK})
# The same objects as a static archive, so unit tests can reach hidden internals.
add_library(corvane_core STATIC $<TARGET_OBJECTS:corvane_obj> $<TARGET_OBJECTS:camerror_obj>)
target_link_libraries(corvane_core PUBLIC corvane_obj)

# The discovery plug-in.
file(GLOB TESSARO_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/discovery/*.cc)
if(TESSARO_SOURCES)
  # Its detached search threads keep the library loaded the same way the camera
  # plug-in's threads do; each library holds its own copy (hidden symbols).
  list(APPEND TESSARO_SOURCES ${PROJECT_SOURCE_DIR}/platform/LibraryPin.cc)
  add_library(tessaro_obj OBJECT ${TESSARO_SOURCES})
  target_include_directories(tessaro_obj PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(tessaro_obj PUBLIC Boost::thread Boost::system Boost::date_time Threads::Threads ${CMAKE_DL_LIBS})
  # Each search's I/O loop runs on its one thread only, so Asio's handler fences
  # are not needed (and ThreadSanitizer cannot model them).
  target_compile_definitions(tessaro_obj PUBLIC BOOST_ASIO_DISABLE_FENCED_BLOCK)
  add_library(tessaro SHARED $<TARGET_OBJECTS:tessaro_obj> $<TARGET_OBJECTS:camerror_obj>)
  target_link_libraries(tessaro PRIVATE tessaro_obj)
  target_link_options(tessaro PRIVATE ${PLUGIN_LINK_CHECK})
  add_library(tessaro_core STATIC $<TARGET_OBJECTS:tessaro_obj> $<TARGET_OBJECTS:camerror_obj>)
  target_link_libraries(tessaro_core PUBLIC tessaro_obj)
endif()

# Stand-in host and camera simulator. plugin-host looks for the plug-ins in
# ../${CORVANE_INSTALL_PLUGINDIR} beside itself, as installed, then in this build tree.
set(CORVANE_INSTALL_PLUGINDIR lib CACHE STRING "Folder under the install prefix for the plug-ins and libkx410.so")
file(GLOB HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/host/*.cc)
list(FILTER HOST_SOURCES EXCLUDE REGEX "/main\\.cc$")
if(HOST_SOURCES)
  add_library(host_lib STATIC ${HOST_SOURCES})
  target_include_directories(host_lib PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(host_lib PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/host/main.cc)
  add_executable(plugin-host host/main.cc)
  target_link_libraries(plugin-host PRIVATE host_lib)
  target_compile_definitions(plugin-host PRIVATE CORVANE_BUILD_DIR="${CMAKE_BINARY_DIR}"
                             CORVANE_PLUGIN_SUBDIR="${CORVANE_INSTALL_PLUGINDIR}" CORVANE_VERSION="${PROJECT_VERSION}")
endif()
file(GLOB SIM_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/sim/*.cc)
if(SIM_SOURCES)
  add_executable(camsim ${SIM_SOURCES})
  target_include_directories(camsim PRIVATE ${PROJECT_SOURCE_DIR})
  find_library(TURBOJPEG_LIB turbojpeg REQUIRED)
  target_link_libraries(camsim PRIVATE ${TURBOJPEG_LIB} Threads::Threads)
endif()

# Exact export lists: the version scripts make everything else local, and a test
# compares the libraries' dynamic symbols with the same lists.
function(corvane_export_list target listFile)
  file(STRINGS ${listFile} names REGEX "^[A-Za-z_]")
  set(script "{\n  global:\n")
  foreach(n ${names})
    string(APPEND script "    ${n};\n")
  endforeach()
  string(APPEND script "  local: *;\n};\n")
  set(out ${CMAKE_BINARY_DIR}/generated/${target}.map)
  file(WRITE ${out}.tmp "${script}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${listFile})
  target_link_options(${target} PRIVATE -Wl,--version-script=${out})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${out})
endfunction()
corvane_export_list(corvane ${PROJECT_SOURCE_DIR}/cmake/corvane.exports)
if(TARGET tessaro)
  corvane_export_list(tessaro ${PROJECT_SOURCE_DIR}/cmake/tessaro.exports)
endif()

# Deployment. A server loads the plug-ins from a folder of its choosing, so they
# find libkx410.so beside themselves ($ORIGIN) rather than in this build tree,
# and the build tree's copies are already laid out like an installed folder.
# `cmake --install build/release --prefix DIR` gives DIR/bin (plugin-host,
# camsim) and DIR/${CORVANE_INSTALL_PLUGINDIR} (both plug-ins and libkx410.so).
set(CORVANE_PLUGIN_TARGETS corvane kx410)
if(TARGET tessaro)
  list(APPEND CORVANE_PLUGIN_TARGETS tessaro)
endif()
set_target_properties(${CORVANE_PLUGIN_TARGETS} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "\$ORIGIN")
install(TARGETS ${CORVANE_PLUGIN_TARGETS} LIBRARY DESTINATION ${CORVANE_INSTALL_PLUGINDIR})
foreach(tool plugin-host camsim)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION bin)
  endif()
endforeach()
