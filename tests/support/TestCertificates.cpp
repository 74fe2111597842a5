/*
 * Makes keys and certificates for HTTPS test servers with OpenSSL and hands them out as PEM text.
 * Both public functions go through a single Store, which locks its mutex, creates two authorities
 * on first use and writes the first one's certificate to a temporary file. A server certificate is
 * built when its kind is first asked for and then kept. The kind decides the names, dates and
 * signer in a CertProfile, which MakeCert turns into a signed certificate.
 */
#include "TestCertificates.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace {

// These deleters let unique_ptr free the OpenSSL objects, also when Fail throws halfway through
// building one.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

constexpr long kDay = 24 * 3600;

[[noreturn]] void Fail(const char* pszWhat) {
    throw std::runtime_error(std::string("test certificate: ") + pszWhat);
}

PkeyPtr MakeKey() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) Fail("EC key generation");
    return key;
}

void AddExtension(X509* pCert, X509* pIssuer, int nid, const char* pszValue) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context gives the extension code access to both certificates: the subject key identifier
    // is computed from pCert, the authority key identifier from pIssuer.
    X509V3_set_ctx(&ctx, pIssuer, pCert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, pszValue);
    if (!ext) Fail("extension");
    // X509_add_ext stores a copy, so the extension made here must still be freed. Position -1
    // appends it.
    X509_add_ext(pCert, ext, -1);
    X509_EXTENSION_free(ext);
}

struct CertProfile {
    const char* pszCommonName;
    bool isCa;
    const char* pszSan;  // nullptr for none
    long nNotBefore;     // seconds from now
    // Also in seconds from now. Negative values lie in the past: Expired runs from 30 days ago to
    // one day ago.
    long nNotAfter;
};

X509Ptr MakeCert(const CertProfile& profile, EVP_PKEY* pKey, X509* pIssuer, EVP_PKEY* pIssuerKey) {
    // Counts up for each certificate so that one issuer does not give out the same serial number
    // twice in a process.
    static std::atomic<long> s_serial{static_cast<long>(time(nullptr)) & 0xFFFFFF};
    X509Ptr cert(X509_new());
    if (!cert) Fail("X509_new");
    X509* x = cert.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++s_serial);
    X509_gmtime_adj(X509_getm_notBefore(x), profile.nNotBefore);
    X509_gmtime_adj(X509_getm_notAfter(x), profile.nNotAfter);
    X509_set_pubkey(x, pKey);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavre tests"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(profile.pszCommonName), -1, -1, 0);
    // Without an issuer the certificate is its own issuer. Its subject must already be filled in,
    // because the name is copied from there.
    X509* issuer = pIssuer ? pIssuer : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuer));
    // The order matters for a self-signed certificate: the authority key identifier is looked up
    // in the issuer, here the same certificate, so the subject key identifier has to exist first.
    // That one in turn is a hash of the public key set above.
    AddExtension(x, issuer, NID_subject_key_identifier, "hash");
    AddExtension(x, issuer, NID_authority_key_identifier, "keyid:always");
    if (profile.isCa) {
        AddExtension(x, issuer, NID_basic_constraints, "critical,CA:TRUE");
        AddExtension(x, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        AddExtension(x, issuer, NID_basic_constraints, "critical,CA:FALSE");
        AddExtension(x, issuer, NID_key_usage, "critical,digitalSignature");
        AddExtension(x, issuer, NID_ext_key_usage, "serverAuth");
        if (profile.pszSan) AddExtension(x, issuer, NID_subject_alt_name, profile.pszSan);
    }
    // Signing comes last because the signature covers all the fields and extensions set before it.
    if (X509_sign(x, pIssuerKey ? pIssuerKey : pKey, EVP_sha256()) <= 0) Fail("X509_sign");
    return cert;
}

std::string CertPem(X509* pCert) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), pCert);
    char* p = nullptr;
    // The pointer leads into memory owned by the BIO, so the text is copied before the BIO is
    // freed on return.
    long cb = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(cb));
}

std::string KeyPem(EVP_PKEY* pKey) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), pKey, nullptr, nullptr, 0, nullptr, nullptr);
    char* p = nullptr;
    long cb = BIO_get_mem_data(bio.get(), &p);
    return std::string(p, static_cast<size_t>(cb));
}

struct Authority {
    PkeyPtr key;
    X509Ptr cert;
};

Authority MakeAuthority(const char* pszName) {
    Authority ca;
    ca.key = MakeKey();
    ca.cert = MakeCert({pszName, true, nullptr, -kDay, 365 * kDay}, ca.key.get(), nullptr, nullptr);
    return ca;
}

std::string WriteTempFile(const std::string& strText) {
    const char* pszDir = getenv("TMPDIR");
    std::string strPath = std::string(pszDir && *pszDir ? pszDir : "/tmp") + "/tavre-test-ca-XXXXXX";
    // mkstemp replaces the X characters in place, so strPath holds the real name afterwards.
    int fd = mkstemp(&strPath[0]);
    if (fd < 0) Fail("mkstemp");
    bool ok = write(fd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
    close(fd);
    if (!ok) Fail("write CA file");
    return strPath;
}

// Everything is made on first use and kept for the process: key generation and signing
// are cheap with EC keys, but tests start many servers.
class Store {
public:
    static Store& Get() {
        static Store s_store;
        return s_store;
    }
    ~Store() {
        if (!m_caFile.empty()) unlink(m_caFile.c_str());
    }

    const std::string& CaFile() {
        std::lock_guard<std::mutex> lock(m_mutex);
        Authorities();
        return m_caFile;
    }

    // The reference stays valid after the lock is released, since std::map does not move its
    // entries when others are added and none is removed.
    const TestServerCredentials& Server(TestCertKind eKind) {
        std::lock_guard<std::mutex> lock(m_mutex);
        Authorities();
        auto it = m_servers.find(eKind);
        if (it != m_servers.end()) return it->second;
        return m_servers[eKind] = MakeServer(eKind);
    }

private:
    // Must be called with m_mutex held. The presence of the first key marks the work as done.
    void Authorities() {
        if (m_ca.key) return;
        m_ca = MakeAuthority("tavre test CA");
        m_otherCa = MakeAuthority("tavre untrusted test CA");
        m_caFile = WriteTempFile(CertPem(m_ca.cert.get()));
    }

    TestServerCredentials MakeServer(TestCertKind eKind) {
        static const char kGoodSan[] = "IP:127.0.0.1,IP:::1,DNS:localhost";
        CertProfile profile{"localhost", false, kGoodSan, -kDay, 30 * kDay};
        const Authority* signer = &m_ca;
        switch (eKind) {
        case TestCertKind::Good:
            break;
        case TestCertKind::WrongHost:
            profile.pszCommonName = "wrong.invalid";
            // Both names are changed because clients compare the host with the alternative names
            // when there are any.
            profile.pszSan = "DNS:wrong.invalid";
            break;
        case TestCertKind::Expired:
            profile.nNotBefore = -30 * kDay;
            profile.nNotAfter = -kDay;
            break;
        case TestCertKind::UnknownCa:
            // This authority's certificate is not in the CA file, so a client that relies on that
            // file finds no trusted issuer.
            signer = &m_otherCa;
            break;
        case TestCertKind::SelfSigned:
            signer = nullptr;
            break;
        }
        PkeyPtr key = MakeKey();
        X509Ptr cert = signer ? MakeCert(profile, key.get(), signer->cert.get(), signer->key.get())
                              : MakeCert(profile, key.get(), nullptr, nullptr);
        return TestServerCredentials{CertPem(cert.get()), KeyPem(key.get())};
    }

    std::mutex m_mutex;
    Authority m_ca, m_otherCa;
    std::string m_caFile;
    std::map<TestCertKind, TestServerCredentials> m_servers;
};

}  // namespace

const TestServerCredentials& TestServerCertificate(TestCertKind eKind) {
    return Store::Get().Server(eKind);
}

const std::string& TestCaFile() {
    return Store::Get().CaFile();
}
