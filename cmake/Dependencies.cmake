# Every third-party library the project links, found once so each module only names targets.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
# Boost.System is header-only since 1.69: only the headers package is needed.
find_package(Boost 1.81 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark-gfm)
# libolm is a test-only oracle for our own Olm/Megolm implementation; never linked into the product.
pkg_check_modules(OLM IMPORTED_TARGET olm)

# Boost.Asio with C++20 coroutines; Beast is header-only on top of it.
add_library(velto_asio INTERFACE)
target_link_libraries(velto_asio INTERFACE Boost::headers Threads::Threads OpenSSL::SSL OpenSSL::Crypto)
target_compile_definitions(velto_asio INTERFACE BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
