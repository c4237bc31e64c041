# Client credentials: key-store reading of every container the service may send, the client key
# pair, and the TLS client settings of the per-channel tunnel.
add_library(tlscreds
  ${CMAKE_CURRENT_SOURCE_DIR}/tls.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/tls_keypair.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keystore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keystore_pem.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keystore_der.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keystore_pkcs12.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pkcs12_work_factor.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/keystore_jks.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/jks_key_protection.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/jks_serialization.cpp)
target_include_directories(tlscreds PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(tlscreds PUBLIC common OpenSSL::SSL OpenSSL::Crypto fmt::fmt PRIVATE darorod_options)

darorod_add_test(NAME tlscreds_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_fixture.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_keystore_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_config_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_handshake_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_jks_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/credentials_pkcs12_work_factor_test.cpp
  LIBS tlscreds testsupport)
