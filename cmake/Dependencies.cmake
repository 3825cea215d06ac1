# System packages (installed by scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 EXACT REQUIRED)
# HMAC-SHA-256, SHA-256 and random bytes; libpq loads the same library anyway.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
# sd_notify: readiness, stopping and watchdog keep-alives under systemd.
pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

# Boost.Asio/Beast are header-only; this target carries their settings.
add_library(boost_net INTERFACE)
target_link_libraries(boost_net INTERFACE Boost::headers Threads::Threads)
# Every request passes through a few coroutine frames and operations; a larger per-thread cache
# of recycled blocks keeps them all off the allocator.
target_compile_definitions(boost_net INTERFACE BOOST_ASIO_NO_DEPRECATED
                                               BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
