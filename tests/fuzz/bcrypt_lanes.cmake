authsvc_fuzz_target(bcrypt_lanes SOURCES bcrypt_lanes_fuzz.cpp DEPS auth crypt)
