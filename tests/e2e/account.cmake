authsvc_e2e_test(e2e_account SOURCES account_test.cpp)
