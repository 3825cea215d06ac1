authsvc_fuzz_target(json_decode SOURCES json_decode_fuzz.cpp DEPS utils)
