# lwIP and mbed TLS from the Debian source packages that scripts/setup unpacks,
# built as static libraries with our own configuration headers. They compile
# with the build's toolchain flags (CPU, sanitizers, non-PIE) but without our
# warning set: their code is not ours to keep -Werror clean.
set(KELU_LWIP_DIR "${KELU_DEPS_DIR}/lwip-2.1.3+dfsg1")
set(KELU_MBEDTLS_DIR "${KELU_DEPS_DIR}/mbedtls-2.28.3")
foreach(dir ${KELU_LWIP_DIR} ${KELU_MBEDTLS_DIR})
  if(NOT EXISTS ${dir})
    message(FATAL_ERROR "${dir} is missing: run scripts/setup first")
  endif()
endforeach()

# ---------- lwIP ----------
# Core, IPv6, the tcpip thread API and Ethernet framing. The operating-system
# port (sys_arch) is the firmware's own and links in separately.
set(_kelu_lwip_src ${KELU_LWIP_DIR}/src)
add_library(lwip STATIC
  ${_kelu_lwip_src}/core/init.c
  ${_kelu_lwip_src}/core/def.c
  ${_kelu_lwip_src}/core/inet_chksum.c
  ${_kelu_lwip_src}/core/ip.c
  ${_kelu_lwip_src}/core/mem.c
  ${_kelu_lwip_src}/core/memp.c
  ${_kelu_lwip_src}/core/netif.c
  ${_kelu_lwip_src}/core/pbuf.c
  ${_kelu_lwip_src}/core/raw.c
  ${_kelu_lwip_src}/core/stats.c
  ${_kelu_lwip_src}/core/sys.c
  ${_kelu_lwip_src}/core/tcp.c
  ${_kelu_lwip_src}/core/tcp_in.c
  ${_kelu_lwip_src}/core/tcp_out.c
  ${_kelu_lwip_src}/core/timeouts.c
  ${_kelu_lwip_src}/core/udp.c
  ${_kelu_lwip_src}/core/ipv6/ethip6.c
  ${_kelu_lwip_src}/core/ipv6/icmp6.c
  ${_kelu_lwip_src}/core/ipv6/inet6.c
  ${_kelu_lwip_src}/core/ipv6/ip6.c
  ${_kelu_lwip_src}/core/ipv6/ip6_addr.c
  ${_kelu_lwip_src}/core/ipv6/ip6_frag.c
  ${_kelu_lwip_src}/core/ipv6/mld6.c
  ${_kelu_lwip_src}/core/ipv6/nd6.c
  ${_kelu_lwip_src}/api/api_lib.c
  ${_kelu_lwip_src}/api/api_msg.c
  ${_kelu_lwip_src}/api/err.c
  ${_kelu_lwip_src}/api/netbuf.c
  ${_kelu_lwip_src}/api/tcpip.c
  ${_kelu_lwip_src}/netif/ethernet.c)
# SYSTEM: our -Werror code includes these headers and must not trip on them.
target_include_directories(lwip SYSTEM PUBLIC ${_kelu_lwip_src}/include)
target_include_directories(lwip PUBLIC ${CMAKE_SOURCE_DIR}/targets/q47/lwip/include)

# ---------- mbed TLS ----------
# One library for crypto, X.509 and TLS sources alike; the configuration
# header decides what each file compiles to (most of TLS to nothing).
file(GLOB _kelu_mbedtls_sources CONFIGURE_DEPENDS ${KELU_MBEDTLS_DIR}/library/*.c)
add_library(mbedtls STATIC ${_kelu_mbedtls_sources})
target_include_directories(mbedtls SYSTEM PUBLIC ${KELU_MBEDTLS_DIR}/include)
target_include_directories(mbedtls PUBLIC ${CMAKE_SOURCE_DIR}/targets/q47/config)
target_include_directories(mbedtls PRIVATE ${KELU_MBEDTLS_DIR}/library)
target_compile_definitions(mbedtls PUBLIC "MBEDTLS_CONFIG_FILE=\"kelu_mbedtls_config.h\"")
