# The reference client the benchmark compares HttpGet with.
target_link_libraries(${name} PRIVATE CURL::libcurl Threads::Threads)
