authsvc_e2e_test(e2e_http SOURCES http_test.cpp)
authsvc_e2e_test(e2e_startup SOURCES startup_test.cpp)
