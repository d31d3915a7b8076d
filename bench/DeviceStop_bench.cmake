# The camera simulator, the scripted host provider and the frozen-peer helper.
target_link_libraries(${name} PRIVATE testsupport)
