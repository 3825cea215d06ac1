authsvc_fuzz_target(http_request SOURCES http_request_fuzz.cpp DEPS http server)
