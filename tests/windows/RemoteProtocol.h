// The control protocol between the Windows tests and the loopback server that runs
// natively beside Wine: one TCP connection per command, one line of words each way
// (then, for lists, one line per item and a line "."). Words are percent-encoded and
// start with ':' so that an empty word survives.
#pragma once
#include <string>
#include <vector>

namespace remote {

inline std::string EncodeWord(const std::string& strWord) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = ":";
    for (unsigned char ch : strWord) {
        if (ch <= 0x20 || ch >= 0x7f || ch == '%') {
            out += '%';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

inline int HexDigit(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

inline std::string DecodeWord(const std::string& strWord) {
    std::string out;
    for (size_t i = strWord.empty() || strWord[0] != ':' ? 0 : 1; i < strWord.size(); ++i) {
        if (strWord[i] == '%' && i + 2 < strWord.size() + 0 && HexDigit(strWord[i + 1]) >= 0 &&
            HexDigit(strWord[i + 2]) >= 0) {
            out += static_cast<char>(HexDigit(strWord[i + 1]) * 16 + HexDigit(strWord[i + 2]));
            i += 2;
        } else {
            out += strWord[i];
        }
    }
    return out;
}

inline std::string EncodeLine(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += (line.empty() ? "" : " ") + EncodeWord(w);
    return line + "\n";
}

inline std::vector<std::string> DecodeLine(const std::string& strLine) {
    std::vector<std::string> words;
    size_t nPos = 0;
    while (nPos < strLine.size()) {
        size_t nEnd = strLine.find(' ', nPos);
        if (nEnd == std::string::npos) nEnd = strLine.size();
        words.push_back(DecodeWord(strLine.substr(nPos, nEnd - nPos)));
        nPos = nEnd + 1;
    }
    return words;
}

}  // namespace remote
