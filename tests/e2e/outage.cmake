authsvc_e2e_test(e2e_outage SOURCES outage_test.cpp)
