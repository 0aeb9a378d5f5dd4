# Sanitizer builds (native only).
#
#   -DNETSERVER_SANITIZE=address,undefined   AddressSanitizer + UBSan
#   -DNETSERVER_SANITIZE=thread              ThreadSanitizer
#
# Every target of the project is compiled and linked with the sanitizer,
# and every sanitizer report aborts the program with a non-zero exit code:
# UBSan does not recover (-fno-sanitize-recover=all) and the runtime
# options given to each test below make ASan, LSan and TSan stop at the
# first report. CMakePresets.json has the presets "asan" and "tsan".
#
# Third-party code: spdlog and fmt from the distribution are prebuilt,
# uninstrumented shared libraries. ASan only needs the allocator
# interposed, which works for them too. ThreadSanitizer would not see the
# synchronisation inside them, so a ThreadSanitizer build should use them
# header-only (NETSERVER_SPDLOG_HEADER_ONLY in NetServerDependencies.cmake,
# on in the "tsan" preset), which instruments them like the rest.
set(NETSERVER_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread (empty: none)")

# Runtime options for the tests, kept in one place: netserver_add_test
# (NetServerTesting.cmake) gives them to every test it registers, and the
# programs those tests start inherit them.
set(NETSERVER_SANITIZER_ENV "")

if(NETSERVER_SANITIZE)
  if(CMAKE_CROSSCOMPILING)
    message(FATAL_ERROR "NETSERVER_SANITIZE is for native builds only")
  endif()
  if(NETSERVER_SANITIZE MATCHES "thread" AND NETSERVER_SANITIZE MATCHES "address")
    message(FATAL_ERROR "ThreadSanitizer cannot be combined with AddressSanitizer")
  endif()
  set(_san_flags -fsanitize=${NETSERVER_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(${_san_flags})
  add_link_options(-fsanitize=${NETSERVER_SANITIZE})

  set(_supp_dir "${PROJECT_SOURCE_DIR}/tests/sanitizers")
  # halt_on_error: the first report ends the test (a failing exit code).
  set(_ubsan "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1:report_error_type=1:suppressions=${_supp_dir}/ubsan.supp")
  if(NETSERVER_SANITIZE MATCHES "address")
    list(APPEND NETSERVER_SANITIZER_ENV
      "ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1:check_initialization_order=1:abort_on_error=0"
      "LSAN_OPTIONS=suppressions=${_supp_dir}/lsan.supp:print_suppressions=0"
      "${_ubsan}")
  endif()
  if(NETSERVER_SANITIZE MATCHES "thread")
    list(APPEND NETSERVER_SANITIZER_ENV
      "TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:suppressions=${_supp_dir}/tsan.supp"
      "${_ubsan}")
  endif()
  message(STATUS "NetServer: sanitizers ${NETSERVER_SANITIZE}")
endif()
