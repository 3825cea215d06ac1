authsvc_fuzz_target(db_messages SOURCES db_messages_fuzz.cpp DEPS db)
