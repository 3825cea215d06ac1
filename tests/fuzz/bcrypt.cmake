authsvc_fuzz_target(bcrypt SOURCES bcrypt_fuzz.cpp DEPS auth)
