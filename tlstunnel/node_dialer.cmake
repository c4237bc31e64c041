# The node dialer: mutual TLS to a channel's node, directly or through an HTTP CONNECT proxy, on the
# shared event loop.
add_library(tlstunnel
  ${CMAKE_CURRENT_SOURCE_DIR}/node_dialer.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/dial.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http_connect.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/curl_connect.cpp)
target_include_directories(tlstunnel PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tlstunnel PUBLIC tlscreds netio components ostrellogging proxydetect common
                                PRIVATE curlutil darorod_options)

darorod_add_test(NAME tlstunnel_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/tunnel_response_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/tunnel_harness.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/tunnel_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/dial_keepalive_test.cpp
  LIBS tlstunnel netUtils testsupport)

