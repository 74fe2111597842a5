// The Windows build carries no XML parser: Metalink documents are read on Linux only.
#include "metalink/MetalinkReader.h"

bool MetalinkReader::Available() { return false; }

bool MetalinkReader::Parse(const std::string&, const std::string& name, std::vector<MetalinkFile>& out,
                           std::string& error) {
    out.clear();
    error = "cannot read " + name + ": this build of tavre-get reads no Metalink documents (they are read on Linux, "
            "with libxml2)";
    return false;
}

bool MetalinkReader::Read(const std::string& path, std::vector<MetalinkFile>& out, std::string& error) {
    return Parse(std::string(), path, out, error);
}
