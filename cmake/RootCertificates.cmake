# Generates the built-in set of trusted root certificates from the Mozilla
# bundle of the ca-certificates package, sorted by file name. The machine's
# own additions (/usr/local/share/ca-certificates) are deliberately left out.
file(GLOB E_TARVO_MOZILLA_CERTS "/usr/share/ca-certificates/mozilla/*.crt")
list(SORT E_TARVO_MOZILLA_CERTS)
list(LENGTH E_TARVO_MOZILLA_CERTS E_TARVO_MOZILLA_CERT_COUNT)
if(E_TARVO_MOZILLA_CERT_COUNT EQUAL 0)
  message(FATAL_ERROR "No root certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
endif()
set(E_TARVO_ROOTS_PEM "")
foreach(cert IN LISTS E_TARVO_MOZILLA_CERTS)
  file(READ "${cert}" pem)
  string(APPEND E_TARVO_ROOTS_PEM "${pem}")
  if(NOT pem MATCHES "\n$")
    string(APPEND E_TARVO_ROOTS_PEM "\n")
  endif()
endforeach()
set(E_TARVO_ROOTS_SOURCE "${CMAKE_BINARY_DIR}/generated/root_certificates.cpp")
file(CONFIGURE OUTPUT "${E_TARVO_ROOTS_SOURCE}" CONTENT
"// Generated at configure time from the ca-certificates Mozilla bundle (@E_TARVO_MOZILLA_CERT_COUNT@ roots).
#include <string_view>
namespace e_tarvo_driver::ws_client {
extern const std::string_view BUILTIN_ROOT_CERTIFICATES;
const std::string_view BUILTIN_ROOT_CERTIFICATES = R\"PEM(@E_TARVO_ROOTS_PEM@)PEM\";
}  // namespace e_tarvo_driver::ws_client
" @ONLY)
