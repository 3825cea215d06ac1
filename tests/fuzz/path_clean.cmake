authsvc_fuzz_target(path_clean SOURCES path_clean_fuzz.cpp DEPS server)
