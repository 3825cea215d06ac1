authsvc_fuzz_target(db_conninfo SOURCES db_conninfo_fuzz.cpp DEPS db)
