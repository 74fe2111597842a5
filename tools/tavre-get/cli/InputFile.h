// Reads the URLs of -i FILE, as aria2c's input files are written: one URL a line, '#'
// comments and blank lines ignored, further URLs of the same file (mirrors) on the
// URL's line after tabs, and under a URL (indented or not) "out=NAME" for
// its file name and "md5=HEX" for its checksum. "-" reads standard input. A line that
// cannot be used ends the reading with its number in the error, before any download.
#pragma once
#include "types/DownloadRequest.h"

#include <istream>
#include <string>
#include <vector>

class InputFile {
public:
    // path "-": standard input. false with error when the file cannot be read or a line
    // is unusable; the URLs are checked (and converted) as those of the command line.
    static bool Read(const std::string& path, std::vector<DownloadRequest>& out, std::string& error);
    // The same from a stream; name is what error messages call it.
    static bool Parse(std::istream& in, const std::string& name, std::vector<DownloadRequest>& out,
                      std::string& error);
};
