# The hardening a Debian package gets, on by default:
#
#   stack protector (strong), stack clash protection, control-flow
#   protection where the compiler has it, _FORTIFY_SOURCE=2 where the code
#   is optimised, a position-independent executable, read-only relocations
#   and immediate binding.
#
# A packager's flags come after these, so theirs win: CXXFLAGS and LDFLAGS
# as CMake reads them at the first configure, and CPPFLAGS (which CMake
# leaves alone) kept in KESTUL_CPPFLAGS, so that what dpkg-buildflags
# prints can be passed as it is.  A _FORTIFY_SOURCE of the packager's
# replaces ours.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(KESTUL_HARDENING "build with the hardening flags of a Debian package" ON)
set(KESTUL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING
    "preprocessor flags for every compile (CPPFLAGS at the first configure)")

if(KESTUL_HARDENING)
  set(_kestul_hardening -fstack-protector-strong -fstack-clash-protection)
  check_cxx_compiler_flag(-fcf-protection KESTUL_HAVE_CF_PROTECTION)
  if(KESTUL_HAVE_CF_PROTECTION)
    list(APPEND _kestul_hardening -fcf-protection)
  endif()
  # glibc's fortified functions need optimisation (it warns without), and
  # the sanitizers and the fuzzers check the same accesses their own way.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _kestul_config)
  set(_kestul_given "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${_kestul_config}} ${KESTUL_CPPFLAGS}")
  if(NOT KESTUL_SANITIZE AND NOT KESTUL_FUZZ
     AND _kestul_given MATCHES "(^| )-O([1-3sgz]|fast)?( |$)"
     AND NOT _kestul_given MATCHES "_FORTIFY_SOURCE")
    list(APPEND _kestul_hardening -D_FORTIFY_SOURCE=2)
  endif()
  list(JOIN _kestul_hardening " " _kestul_hardening)
  set(CMAKE_CXX_FLAGS "${_kestul_hardening} ${CMAKE_CXX_FLAGS}")

  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  check_pie_supported()
  set(CMAKE_EXE_LINKER_FLAGS "-Wl,-z,relro -Wl,-z,now ${CMAKE_EXE_LINKER_FLAGS}")
endif()

if(KESTUL_CPPFLAGS)
  string(APPEND CMAKE_CXX_FLAGS " ${KESTUL_CPPFLAGS}")
endif()
