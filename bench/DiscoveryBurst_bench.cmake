# The burst runs a real search against the tests' camera responder.
target_link_libraries(${name} PRIVATE testsupport)
