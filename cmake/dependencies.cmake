# The core's two dependencies, both used header-only. Each comes from the
# system when a recent enough copy is found there, and otherwise from a copy
# the build brings along, so that building needs nothing but a C++20
# compiler and the Python headers:
#
#   Boost::headers      Boost 1.81 or newer (the first with
#                       unordered_flat_map). Fallback: the headers of the
#                       pinned `boost-headers` build requirement (an
#                       unmodified copy of Boost's headers that pip installs
#                       into the build environment), found through the
#                       Python interpreter of the build.
#   XXHASH_INCLUDE_DIR  the folder of xxhash.h, xxHash 0.8 or newer (the
#                       first with a stable XXH3). Fallback: the copy in
#                       third_party/xxhash.
#
# Point CMake at another copy the usual way (Boost_DIR or BOOST_ROOT,
# XXHASH_INCLUDE_DIR); hide the system's with CMAKE_IGNORE_PREFIX_PATH.

if(POLICY CMP0167)
  cmake_policy(SET CMP0167 NEW)
endif()

# The value of `#define <name> <number>` in `header`, or -1.
function(tavrel_header_number header name out_var)
  set(value -1)
  if(EXISTS "${header}")
    file(STRINGS "${header}" lines REGEX "^#[ \t]*define[ \t]+${name}[ \t]+[0-9]+")
    if(lines MATCHES "${name}[ \t]+([0-9]+)")
      set(value ${CMAKE_MATCH_1})
    endif()
  endif()
  set(${out_var} ${value} PARENT_SCOPE)
endfunction()

find_package(Boost 1.81 CONFIG QUIET)
if(Boost_FOUND)
  message(STATUS "Boost ${Boost_VERSION}: ${Boost_DIR}")
else()
  find_package(Python COMPONENTS Interpreter QUIET)
  set(boost_include "")
  if(Python_EXECUTABLE)
    execute_process(
      COMMAND "${Python_EXECUTABLE}" -c "import boost_headers; print(boost_headers.get_include())"
      OUTPUT_VARIABLE boost_include
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET)
  endif()
  tavrel_header_number("${boost_include}/boost/version.hpp" BOOST_VERSION boost_version)
  if(boost_version LESS 108100)
    message(FATAL_ERROR
      "Boost 1.81 or newer is needed and none was found: install it (Debian: libboost-dev, "
      "or libboost1.81-dev on Debian 12), point CMake at it with BOOST_ROOT, or build with "
      "pip, which installs the headers of the build requirement `boost-headers`.")
  endif()
  add_library(Boost::headers INTERFACE IMPORTED)
  set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${boost_include}")
  message(STATUS "Boost ${boost_version} (boost-headers): ${boost_include}")
endif()

find_path(XXHASH_INCLUDE_DIR xxhash.h)
tavrel_header_number("${XXHASH_INCLUDE_DIR}/xxhash.h" XXH_VERSION_MAJOR xxhash_major)
tavrel_header_number("${XXHASH_INCLUDE_DIR}/xxhash.h" XXH_VERSION_MINOR xxhash_minor)
if(xxhash_major EQUAL 0 AND xxhash_minor LESS 8)
  message(STATUS "xxHash ${xxhash_major}.${xxhash_minor} in ${XXHASH_INCLUDE_DIR} is too old")
  set(xxhash_major -1)
endif()
if(xxhash_major EQUAL -1)
  set(XXHASH_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/third_party/xxhash)
  message(STATUS "xxHash: the copy in ${XXHASH_INCLUDE_DIR}")
else()
  message(STATUS "xxHash ${xxhash_major}.${xxhash_minor}: ${XXHASH_INCLUDE_DIR}")
endif()
