/*
 * Reads file digests stated by the host or by a server's response headers and turns them into one
 * form: a lower-case algorithm name, lower-case hex and a source label. Header values pass through
 * Narrow, then a parser that collects candidates, then Strongest, which picks one by order of
 * preference and checks its length. Host text takes a shorter path, since it is already hex. The
 * table of known algorithms supplies the digest lengths that both paths check against. Output
 * digests are written only on success.
 */
#include "DigestFields.h"

#include <cctype>
#include <vector>

namespace {

constexpr size_t kMaxFieldChars = 8192;  // longer fields are not read at all

struct Known {
    const char* pszName;
    size_t cbDigest;
    Platform::DigestAlgorithm eAlgorithm;
};
// Names are lower case and Find compares exactly, so callers must pass lower-case names.
const Known kKnown[] = {
    {"md5", 16, Platform::DigestAlgorithm::Md5},
    {"sha-1", 20, Platform::DigestAlgorithm::Sha1},
    {"sha-256", 32, Platform::DigestAlgorithm::Sha256},
    {"sha-512", 64, Platform::DigestAlgorithm::Sha512},
};

const Known* Find(const std::string& strName) {
    for (const Known& k : kKnown) {
        if (strName == k.pszName) return &k;
    }
    return nullptr;
}

// ASCII only: a wide character beyond it makes the text unusable.
bool Narrow(const std::wstring& strWide, std::string* pNarrow) {
    if (strWide.size() > kMaxFieldChars) return false;
    pNarrow->clear();
    for (wchar_t c : strWide) {
        // Zero is refused along with everything above 0x7E; the c <= 0 test also covers platforms
        // where wchar_t is signed.
        if (c <= 0 || c > 0x7E) return false;
        pNarrow->push_back(static_cast<char>(c));
    }
    return true;
}

std::string Lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values other than EOF, which a
    // signed char can hold.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool IsOws(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsOws(s[b])) ++b;
    while (e > b && IsOws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Keeps empty parts: "a,,b" gives three and an empty string gives one. ParseStructured fails on
// such a part, while ParseInstanceDigest skips it.
std::vector<std::string> SplitCommas(const std::string& s) {
    std::vector<std::string> parts;
    size_t nStart = 0;
    for (;;) {
        const size_t nComma = s.find(',', nStart);
        parts.push_back(Trim(s.substr(nStart, nComma == std::string::npos ? std::string::npos : nComma - nStart)));
        if (nComma == std::string::npos) return parts;
        nStart = nComma + 1;
    }
}

// An RFC 8941 key: lcalpha or "*" first, then lcalpha, digits, "_", "-", ".", "*".
bool IsSfKey(const std::string& s) {
    if (s.empty() || !(std::islower(static_cast<unsigned char>(s[0])) || s[0] == '*')) return false;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!(std::islower(u) || std::isdigit(u) || c == '_' || c == '-' || c == '.' || c == '*')) return false;
    }
    return true;
}

struct Candidate {
    std::string strAlgorithm;
    std::string strBytes;
};

// An RFC 9530 dictionary of byte sequences: key=:BASE64: members, parameters allowed
// and ignored. False when the field does not parse: it is then ignored as a whole.
bool ParseStructured(const std::string& strField, std::vector<Candidate>* pOut) {
    // Members read before a bad one stay in pOut when this returns false, so the caller must clear
    // the list before using it again.
    for (const std::string& strMember : SplitCommas(strField)) {
        const size_t nEq = strMember.find('=');
        if (nEq == std::string::npos) return false;
        const std::string strKey = strMember.substr(0, nEq);
        if (!IsSfKey(strKey)) return false;
        std::string strValue = strMember.substr(nEq + 1);
        // Base64 has no semicolon, so the first one starts the parameters: ":TQ==:;a=1" is cut to
        // ":TQ==:", and the text between the colons is decoded.
        const size_t nSemi = strValue.find(';');
        if (nSemi != std::string::npos) strValue.resize(nSemi);
        // The size test keeps a lone ":" from passing as both opening and closing colon, which
        // would make size() - 2 wrap around.
        if (strValue.size() < 2 || strValue.front() != ':' || strValue.back() != ':') return false;
        Candidate c;
        c.strAlgorithm = strKey;
        if (!DecodeBase64(strValue.substr(1, strValue.size() - 2), &c.strBytes)) return false;
        pOut->push_back(std::move(c));
    }
    return true;
}

// RFC 3230: algorithm=base64 pairs; algorithm names in any case; an entry that is not
// of that form is skipped (its algorithm may encode otherwise).
void ParseInstanceDigest(const std::string& strField, std::vector<Candidate>* pOut) {
    for (const std::string& strMember : SplitCommas(strField)) {
        const size_t nEq = strMember.find('=');
        if (nEq == std::string::npos || nEq == 0) continue;
        Candidate c;
        c.strAlgorithm = Lower(Trim(strMember.substr(0, nEq)));
        if (!DecodeBase64(Trim(strMember.substr(nEq + 1)), &c.strBytes)) continue;
        pOut->push_back(std::move(c));
    }
}

// The strongest usable one of the allowed algorithms (strongest first).
bool Strongest(const std::vector<Candidate>& candidates, const std::vector<std::string>& allowed,
               const wchar_t* pszSource, StatedDigest* pDigest) {
    // The outer loop runs over the preferences, so the order of members in the header does not
    // matter. Among duplicates of one algorithm, the first with the right length wins.
    for (const std::string& strAlgorithm : allowed) {
        for (const Candidate& c : candidates) {
            // A digest that decoded well but has the wrong length is passed over, and a weaker
            // algorithm may then be chosen.
            if (c.strAlgorithm != strAlgorithm || c.strBytes.size() != DigestLength(strAlgorithm)) continue;
            pDigest->strAlgorithm = strAlgorithm;
            pDigest->strHex = HexOf(c.strBytes);
            pDigest->strSource = pszSource;
            return true;
        }
    }
    return false;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::wstring StatedDigest::Text() const {
    if (empty()) return std::wstring();
    const std::string s = strAlgorithm + "=" + strHex;
    // Widening char by char is enough because algorithm names and hex digits are ASCII.
    return std::wstring(s.begin(), s.end());
}

// 0 stands for an unknown algorithm, and ParseHostDigest relies on that to refuse one.
size_t DigestLength(const std::string& strAlgorithm) {
    const Known* k = Find(strAlgorithm);
    return k ? k->cbDigest : 0;
}

bool DigestAlgorithmOf(const std::string& strAlgorithm, Platform::DigestAlgorithm* peAlgorithm) {
    const Known* k = Find(strAlgorithm);
    if (!k) return false;
    *peAlgorithm = k->eAlgorithm;
    return true;
}

// Accepts base64 with full padding or none, and no white space. Each character adds 6 bits, and a
// byte is taken once 8 are waiting. "TQ==" loses its padding, T (19) and Q (16) give 12 bits, the
// top 8 become 0x4D and the last 4 are dropped. Empty text succeeds with no bytes. On a bad
// character pBytes may hold a partial result.
bool DecodeBase64(const std::string& strText, std::string* pBytes) {
    std::string s = strText;
    size_t nPad = 0;
    // Strips at most two "=" signs; a third stays in the text and fails in Base64Value.
    while (!s.empty() && s.back() == '=' && nPad < 2) {
        s.pop_back();
        ++nPad;
    }
    // One character beyond a multiple of four carries 6 bits, too few for a byte, so no valid text
    // has that length.
    if (s.size() % 4 == 1) return false;
    if (nPad != 0 && (s.size() + nPad) % 4 != 0) return false;
    pBytes->clear();
    uint32_t uBits = 0;
    int nBits = 0;
    for (char c : s) {
        const int v = Base64Value(c);
        if (v < 0) return false;
        // Older bits shift out at the top of the unsigned value without harm, since no more than
        // the low 12 are still waiting.
        uBits = (uBits << 6) | static_cast<uint32_t>(v);
        nBits += 6;
        if (nBits >= 8) {
            nBits -= 8;
            pBytes->push_back(static_cast<char>((uBits >> nBits) & 0xFF));
        }
    }
    return true;
}

std::string HexOf(const std::string& strBytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string strHex;
    strHex.reserve(strBytes.size() * 2);
    for (char c : strBytes) {
        const unsigned char b = static_cast<unsigned char>(c);
        strHex.push_back(kHex[b >> 4]);
        strHex.push_back(kHex[b & 0x0F]);
    }
    return strHex;
}

// Expects "algorithm=hex" with no blanks around either part; letter case is free. For sha-256
// exactly 64 hex digits must follow the "=". Unlike the server fields, sha-1 is accepted here.
bool ParseHostDigest(const std::wstring& strText, StatedDigest* pDigest) {
    std::string s;
    if (!Narrow(strText, &s)) return false;
    const size_t nEq = s.find('=');
    if (nEq == std::string::npos) return false;
    const std::string strAlgorithm = Lower(s.substr(0, nEq));
    const std::string strHex = Lower(s.substr(nEq + 1));
    if (DigestLength(strAlgorithm) == 0 || strHex.size() != 2 * DigestLength(strAlgorithm)) return false;
    for (char c : strHex) {
        if (HexValue(c) < 0) return false;
    }
    pDigest->strAlgorithm = strAlgorithm;
    pDigest->strHex = strHex;
    pDigest->strSource = L"host";
    return true;
}

// Tries the fields in order, Repr-Digest, Content-Digest, Digest, and moves on when one is empty,
// unreadable or holds no usable algorithm. An earlier field therefore wins even with a weaker
// algorithm: sha-256 in Repr-Digest beats sha-512 in Digest.
bool ChooseServerDigest(const std::wstring& strReprDigest, const std::wstring& strContentDigest, bool bContentIsFile,
                        const std::wstring& strDigest, StatedDigest* pDigest) {
    const std::vector<std::string> structuredAllowed = {"sha-512", "sha-256"};
    std::string s;
    std::vector<Candidate> candidates;
    if (!strReprDigest.empty() && Narrow(strReprDigest, &s) && ParseStructured(s, &candidates) &&
        Strongest(candidates, structuredAllowed, L"Repr-Digest", pDigest)) {
        return true;
    }
    // Drops what the previous field left behind, so its values cannot be reported under the next
    // field's name.
    candidates.clear();
    // Content-Digest covers the bytes of one message, so it counts only if the caller says those
    // are the whole file.
    if (bContentIsFile && !strContentDigest.empty() && Narrow(strContentDigest, &s) &&
        ParseStructured(s, &candidates) && Strongest(candidates, structuredAllowed, L"Content-Digest", pDigest)) {
        return true;
    }
    candidates.clear();
    if (!strDigest.empty() && Narrow(strDigest, &s)) {
        ParseInstanceDigest(s, &candidates);
        // md5 is allowed in this field alone, as the last choice; a sha-1 entry is parsed but
        // never chosen.
        if (Strongest(candidates, {"sha-512", "sha-256", "md5"}, L"Digest", pDigest)) return true;
    }
    return false;
}
