/*
 * Builds P-256 keys and X.509 certificates with OpenSSL and returns them as PEM text, so callers
 * own no OpenSSL objects. Both public functions take the same path: new key, filled certificate,
 * issuer name, extensions, SHA-256 signature, PEM. To sign with an authority, its PEM is first
 * parsed back into a certificate and a key. A step that fails its check throws, and the smart
 * pointers release what was built so far.
 */
#include "support/service_test_tls.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace test_support {

namespace {

struct key_free
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct cert_free
{
    void operator()(X509* c) const { X509_free(c); }
};
struct bio_free
{
    void operator()(BIO* b) const { BIO_free(b); }
};
using key_ptr = std::unique_ptr<EVP_PKEY, key_free>;
using cert_ptr = std::unique_ptr<X509, cert_free>;
using bio_ptr = std::unique_ptr<BIO, bio_free>;

void check(bool ok, const char* what)
{
    if (!ok)
        throw std::runtime_error(std::string("test certificates: ") + what);
}

key_ptr new_key()
{
    key_ptr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    // The context tells OpenSSL which certificates a value refers to: "hash", for example, is
    // computed from the subject's public key, so that key must be set before this runs.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // OpenSSL adds a copy, at the end because of -1, so the extension made here still has to be
    // freed.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

cert_ptr new_certificate(EVP_PKEY* key, const std::string& common_name, long serial)
{
    cert_ptr cert(X509_new());
    check(cert != nullptr, "certificate");
    // X.509 versions count from zero, so 2 means version 3, the one that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Validity begins an hour in the past, so a slightly slow clock still accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    return cert;
}

std::string pem_of(X509* cert)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
    char* data = nullptr;
    // The data belongs to the BIO and has no terminating zero, so it is copied by length before
    // the BIO is freed.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

std::string pem_of(EVP_PKEY* key)
{
    bio_ptr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(size));
}

cert_ptr read_cert(const std::string& pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    cert_ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "reading a certificate");
    return cert;
}

key_ptr read_key(const std::string& pem)
{
    bio_ptr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key_ptr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "reading a key");
    return key;
}

long next_serial()
{
    // Shared by authorities and servers, so serials differ within one run: 1001, then 1002.
    static long serial = 1000;
    return ++serial;
}

} // namespace

test_authority make_test_authority()
{
    key_ptr key = new_key();
    cert_ptr cert = new_certificate(key.get(), "Tavrolinde Test Authority", next_serial());
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
    // Signing comes last because the signature covers the names and extensions; X509_sign returns
    // the signature's length, hence the test for more than zero.
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
    return test_authority{pem_of(cert.get()), pem_of(key.get())};
}

stand_in_tls make_server_certificate(const std::string& subject_alt_names, const test_authority* authority)
{
    key_ptr key = new_key();
    cert_ptr cert = new_certificate(key.get(), "Tavrolinde Test Server", next_serial());
    // Declared outside the branch because the raw issuer pointer below must stay valid until
    // signing is done.
    cert_ptr issuer_cert;
    key_ptr issuer_key;
    if (authority) {
        issuer_cert = read_cert(authority->certificate_pem);
        issuer_key = read_key(authority->private_key_pem);
    }
    // Without an authority the certificate is its own issuer, and its own key signs it further
    // down.
    X509* issuer = authority ? issuer_cert.get() : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
    add_extension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), issuer, NID_subject_alt_name, subject_alt_names);
    check(X509_sign(cert.get(), authority ? issuer_key.get() : key.get(), EVP_sha256()) > 0, "signing");
    return stand_in_tls{pem_of(cert.get()), pem_of(key.get())};
}

} // namespace test_support
