// The throw-away test PKI: a CA, leaves for the good, wrong-name, expired and untrusted cases.
#include "pellax_testing/tls_fixture.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdlib>
#include <system_error>

namespace pellax_testing {
namespace {

template <auto Free>
struct Deleter {
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free_all>>;

constexpr long DAY = 24 * 60 * 60;
constexpr const char* LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1";

struct Issued {
    KeyPtr key;
    X509Ptr cert;
};

bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A certificate for `cn`, valid from `from` to `to` seconds relative to now, signed by `issuer` (self-signed
// when null). `alt_names` empty makes a CA.
std::optional<Issued> issue(const char* cn, const char* alt_names, const Issued* issuer, long from, long to) {
    Issued out{KeyPtr(EVP_EC_gen("P-256")), X509Ptr(X509_new())};
    if (!out.key || !out.cert) return std::nullopt;
    X509* cert = out.cert.get();
    const bool is_ca = alt_names == nullptr;

    BIGNUM* serial = BN_new();
    const bool serial_ok = serial && BN_rand(serial, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1 &&
                           BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert)) != nullptr;
    BN_free(serial);
    if (!serial_ok) return std::nullopt;

    X509_NAME* name = X509_get_subject_name(cert);
    if (X509_set_version(cert, 2) != 1 ||
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1,
                                   -1, 0) != 1 ||
        !X509_gmtime_adj(X509_getm_notBefore(cert), from) || !X509_gmtime_adj(X509_getm_notAfter(cert), to) ||
        X509_set_pubkey(cert, out.key.get()) != 1) {
        return std::nullopt;
    }
    X509* signer_cert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* signer_key = issuer ? issuer->key.get() : out.key.get();
    if (X509_set_issuer_name(cert, X509_get_subject_name(signer_cert)) != 1) return std::nullopt;

    bool ok = add_extension(cert, signer_cert, NID_subject_key_identifier, "hash") &&
              add_extension(cert, signer_cert, NID_authority_key_identifier, "keyid:always");
    if (is_ca) {
        ok = ok && add_extension(cert, signer_cert, NID_basic_constraints, "critical,CA:TRUE") &&
             add_extension(cert, signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && add_extension(cert, signer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(cert, signer_cert, NID_key_usage, "critical,digitalSignature") &&
             add_extension(cert, signer_cert, NID_ext_key_usage, "serverAuth") &&
             add_extension(cert, signer_cert, NID_subject_alt_name, alt_names);
    }
    if (!ok || X509_sign(cert, signer_key, EVP_sha256()) <= 0) return std::nullopt;
    return out;
}

bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    BioPtr bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) return false;
    if (cert) return PEM_write_bio_X509(bio.get(), cert) == 1;
    return PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

std::optional<CertFiles> save(const std::filesystem::path& dir, const char* stem, const Issued& issued) {
    CertFiles files{dir / (std::string(stem) + ".pem"), dir / (std::string(stem) + "-key.pem")};
    if (!write_pem(files.cert, issued.cert.get(), nullptr) ||
        !write_pem(files.key, nullptr, issued.key.get())) {
        return std::nullopt;
    }
    return files;
}

}  // namespace

std::unique_ptr<TestPki> TestPki::create() {
    std::unique_ptr<TestPki> pki(new TestPki());
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellax-pki-XXXXXX";
    if (!mkdtemp(pattern.data())) return nullptr;
    pki->dir_ = pattern;

    const auto ca = issue("Pellax Test CA", nullptr, nullptr, -DAY, 30 * DAY);
    const auto other_ca = issue("Pellax Untrusted CA", nullptr, nullptr, -DAY, 30 * DAY);
    if (!ca || !other_ca) return nullptr;
    const auto good = issue("localhost", LOOPBACK_NAMES, &*ca, -DAY, 30 * DAY);
    const auto wrong = issue("wrong-host.invalid", "DNS:wrong-host.invalid", &*ca, -DAY, 30 * DAY);
    const auto expired = issue("localhost", LOOPBACK_NAMES, &*ca, -30 * DAY, -DAY);
    const auto untrusted = issue("localhost", LOOPBACK_NAMES, &*other_ca, -DAY, 30 * DAY);
    if (!good || !wrong || !expired || !untrusted) return nullptr;

    pki->ca_cert_ = pki->dir_ / "ca.pem";
    if (!write_pem(pki->ca_cert_, ca->cert.get(), nullptr)) return nullptr;
    const auto good_files = save(pki->dir_, "localhost", *good);
    const auto wrong_files = save(pki->dir_, "wrong-host", *wrong);
    const auto expired_files = save(pki->dir_, "expired", *expired);
    const auto untrusted_files = save(pki->dir_, "untrusted", *untrusted);
    if (!good_files || !wrong_files || !expired_files || !untrusted_files) return nullptr;
    pki->localhost_ = *good_files;
    pki->wrong_host_ = *wrong_files;
    pki->expired_ = *expired_files;
    pki->untrusted_ = *untrusted_files;
    ERR_clear_error();
    return pki;
}

TestPki::~TestPki() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

void TestPki::trust_in_process() const {
    ::setenv("SSL_CERT_FILE", ca_cert_.c_str(), 1);
    ::unsetenv("SSL_CERT_DIR");
}

}  // namespace pellax_testing
