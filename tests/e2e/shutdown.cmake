authsvc_e2e_test(e2e_shutdown SOURCES shutdown_test.cpp)
