# lwIP and mbed TLS from the Debian source packages that scripts/setup unpacks.
set(KELU_LWIP_DIR "${KELU_DEPS_DIR}/lwip-2.1.3+dfsg1")
set(KELU_MBEDTLS_DIR "${KELU_DEPS_DIR}/mbedtls-2.28.3")
foreach(dir ${KELU_LWIP_DIR} ${KELU_MBEDTLS_DIR})
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "${dir} is missing: run scripts/setup first")
  endif()
endforeach()
