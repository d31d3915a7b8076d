# The plug-in is loaded with dlopen; camsim plays the cameras and the stand-in
# host's provider supplies the "Web based" module.
target_link_libraries(${name} PRIVATE testsupport host_lib)
add_dependencies(${name} corvane camsim)
