authsvc_e2e_test(e2e_envfile SOURCES envfile_test.cpp)
