authsvc_e2e_test(e2e_db SOURCES db_test.cpp)
