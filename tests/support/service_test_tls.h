// Certificates for HTTPS tests of the service stand-in, made in memory: a test authority
// and server certificates signed by it or by themselves.
#pragma once

#include "support/service_stand_in.h"

#include <string>

namespace test_support {

struct test_authority
{
    std::string certificate_pem;
    std::string private_key_pem;
};

// A fresh certificate authority, valid for a day.
test_authority make_test_authority();

// A server certificate and key for the names of `subject_alt_names` (OpenSSL's form, e.g.
// "IP:127.0.0.1,DNS:localhost"), signed by `authority`, or by itself when it is null.
stand_in_tls make_server_certificate(const std::string& subject_alt_names, const test_authority* authority);

} // namespace test_support
