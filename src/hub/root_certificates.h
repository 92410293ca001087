// The public root authorities that TLS connections of the hub client trust, and no others.
//
// Thread-safety: returns immutable data; safe from any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::hub {

// Concatenated PEM certificates, compiled in at build time.
std::string_view root_certificates_pem();

// Number of certificates in root_certificates_pem().
std::size_t root_certificate_count();

}  // namespace vesk::hub
