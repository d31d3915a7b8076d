# The reference client and the loopback server the benchmark talks to.
target_link_libraries(${name} PRIVATE CURL::libcurl testsupport)
