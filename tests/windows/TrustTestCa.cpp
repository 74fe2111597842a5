// Puts the native test server's CA into the user's Root store of the Wine prefix, before
// the tests run: WinINet trusts the system's store only, and Wine reads it when a process
// starts. (On Windows itself this would ask the user.)
#include "support/TestCertificates.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

int main() {
    const std::string strPemFile = TestCaFile();
    std::ifstream in(strPemFile, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string strPem = ss.str();
    DWORD cbDer = 0;
    if (strPem.empty() ||
        !CryptStringToBinaryA(strPem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &cbDer, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read the test CA from %s\n", strPemFile.c_str());
        return 1;
    }
    std::vector<BYTE> der(cbDer);
    CryptStringToBinaryA(strPem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer, nullptr, nullptr);
    HCERTSTORE hStore = CertOpenSystemStoreW(0, L"ROOT");
    if (!hStore) return 1;
    const BOOL bAdded = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cbDer,
                                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    CertCloseStore(hStore, 0);
    if (!bAdded) {
        std::fprintf(stderr, "cannot add the test CA to the Root store\n");
        return 1;
    }
    return 0;
}
