# The hand-off is timed on a key frame built from the committed frame fixtures.
target_compile_definitions(${name} PRIVATE
  FRAME_FIXTURE_DIR="${PROJECT_SOURCE_DIR}/tests/fixtures/frames")
# Every allocation of the program is counted.
target_link_libraries(${name} PRIVATE bench_allocation_counter)
