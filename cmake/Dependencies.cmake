# System packages (installed by scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
pkg_check_modules(BOTAN REQUIRED IMPORTED_TARGET botan-2)
# Botan is linked statically: the shared library costs over 2 MiB of resident memory for its
# relocations and pulls in libraries the service never calls (SQLite, TPM, compression); the
# archive contributes only the few algorithms used.
find_library(BOTAN_ARCHIVE libbotan-2.a REQUIRED)
set_target_properties(PkgConfig::BOTAN PROPERTIES INTERFACE_LINK_LIBRARIES "${BOTAN_ARCHIVE}")
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)

# Boost.Asio/Beast are header-only; this target carries their settings.
add_library(boost_net INTERFACE)
target_link_libraries(boost_net INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(boost_net INTERFACE BOOST_ASIO_NO_DEPRECATED)
