# The frame-analysis benchmark runs GStreamer's H.264 parser and libjpeg-turbo's
# header reader beside our own code, on the committed frame fixtures.
find_package(PkgConfig REQUIRED)
pkg_check_modules(GST_CODECPARSERS REQUIRED IMPORTED_TARGET gstreamer-codecparsers-1.0)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
target_link_libraries(${name} PRIVATE PkgConfig::GST_CODECPARSERS PkgConfig::TURBOJPEG)
target_compile_definitions(${name} PRIVATE
  FRAME_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures/frames")
