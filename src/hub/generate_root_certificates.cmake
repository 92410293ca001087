# Writes OUTPUT, a C++ source defining vesk::hub::root_certificates_pem(), from every
# *.crt file (PEM) in CERT_DIR, in sorted file-name order so the output is reproducible.
file(GLOB files ${CERT_DIR}/*.crt)
list(SORT files)
list(LENGTH files count)
set(body "")
foreach(f IN LISTS files)
  file(READ ${f} pem)
  string(STRIP "${pem}" pem)
  if(NOT pem MATCHES "^-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "${f} is not a PEM certificate")
  endif()
  get_filename_component(name ${f} NAME)
  string(APPEND body "    // ${name}\n    R\"PEM(${pem}\n)PEM\"\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated at build time from ${CERT_DIR}; do not edit.
#include \"hub/root_certificates.h\"

namespace vesk::hub {
namespace {
constexpr char ROOT_CERTIFICATES[] =
${body};
}  // namespace

std::string_view root_certificates_pem() { return {ROOT_CERTIFICATES, sizeof(ROOT_CERTIFICATES) - 1}; }
std::size_t root_certificate_count() { return ${count}; }

}  // namespace vesk::hub
")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
