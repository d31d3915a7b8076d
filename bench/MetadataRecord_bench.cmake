# Every allocation of the program is counted.
target_link_libraries(${name} PRIVATE bench_allocation_counter)
