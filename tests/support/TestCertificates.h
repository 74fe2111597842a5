// Certificates for the HTTPS test server, generated once per process (EC P-256, fast).
#pragma once
#include <string>

enum class TestCertKind { Good, WrongHost, Expired, UnknownCa, SelfSigned };

struct TestServerCredentials {
    std::string certPem;
    std::string keyPem;
};

// The server certificate and key of a kind. Good, WrongHost and Expired are signed by the
// test CA; UnknownCa by a second CA that no client trusts; SelfSigned by its own key.
const TestServerCredentials& TestServerCertificate(TestCertKind eKind);
// PEM file of the test CA (removed when the process exits).
const std::string& TestCaFile();
