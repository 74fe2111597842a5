/*
 * Turns Metalink XML into a list of MetalinkFile entries. Read loads the file in blocks and hands
 * the text to Parse, which checks its size and looks for a document type before libxml2 builds a
 * tree. A Walker then goes through that tree: Root picks the version from the root's namespace and
 * stores it in m_ns, which later element matches depend on, so Root has to run first. Failures
 * travel up as false with a message, and Parse empties the list again when the walk fails halfway.
 */
#include "metalink/MetalinkReader.h"

#include "text/Printable.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

namespace {

const char kNamespace4[] = "urn:ietf:params:xml:ns:metalink";
const char kNamespace3[] = "http://www.metalinker.org/";

// These three deleters let unique_ptr release what libxml2 allocated on each return path; the
// library's objects need its own free functions, not delete.
struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ContextFree {
    void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};
struct XmlFree {
    void operator()(xmlChar* text) const { xmlFree(text); }
};

// Text of nothing but white space comes back empty, because begin runs up to end. The casts matter
// for UTF-8: isspace is undefined for a negative char.
std::string Trimmed(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

// Reads one document; the namespace of its root element tells the version.
class Walker {
public:
    Walker(const std::string& name, std::vector<MetalinkFile>& out) : m_name(name), m_out(out) {}

    // Reads the whole tree into m_out and stops at the first bad file. The namespace is tested for
    // null first, since its href is read right after.
    bool Root(const xmlNode* root, std::string& error) {
        if (!root || !root->ns || std::strcmp(LocalName(root), "metalink") != 0) {
            error = m_name + " is not a Metalink document (its root element is not metalink)";
            return false;
        }
        const char* ns = reinterpret_cast<const char*>(root->ns->href);
        if (std::strcmp(ns, kNamespace4) == 0) {
            // m_ns is set to one of the two constants, not to the document's equal string, because
            // later tests such as m_ns == kNamespace3 compare addresses.
            m_ns = kNamespace4;
        } else if (std::strcmp(ns, kNamespace3) == 0) {
            m_ns = kNamespace3;
        } else {
            error = m_name + " is not a Metalink document of version 3 or 4 (namespace " +
                    Printable::Of(std::string(ns).substr(0, 100)) + ")";
            return false;
        }
        const xmlNode* files = root;
        // Version 3 wraps its file elements in a files element, while version 4 puts them directly
        // under the root. Without the wrapper, files is null and the reading ends with "names no
        // file".
        if (m_ns == kNamespace3) files = Child(root, "files");
        if (files) {
            for (const xmlNode* n = files->children; n; n = n->next) {
                if (Is(n, "file") && !File(n, error)) return false;
            }
        }
        if (m_out.empty()) {
            error = m_name + " names no file";
            return false;
        }
        return true;
    }

private:
    static const char* LocalName(const xmlNode* n) { return reinterpret_cast<const char*>(n->name); }

    // Children also include text and comments, so the node type is tested first. An element of the
    // same name in another namespace does not match, and callers pass over it as an extension.
    bool Is(const xmlNode* n, const char* local) const {
        return n->type == XML_ELEMENT_NODE && n->ns && std::strcmp(reinterpret_cast<const char*>(n->ns->href), m_ns) == 0 &&
               std::strcmp(LocalName(n), local) == 0;
    }

    const xmlNode* Child(const xmlNode* parent, const char* local) const {
        for (const xmlNode* n = parent->children; n; n = n->next) {
            if (Is(n, local)) return n;
        }
        return nullptr;
    }

    // xmlNodeGetContent joins the text of all descendants into a new string, which the unique_ptr
    // frees. A null result reads as empty text.
    static std::string Text(const xmlNode* n) {
        std::unique_ptr<xmlChar, XmlFree> content(xmlNodeGetContent(n));
        return content ? Trimmed(reinterpret_cast<const char*>(content.get())) : std::string();
    }

    // When the attribute is missing, value stays as it was; callers pass an empty string and so
    // can tell or quote the absence.
    static bool Attribute(const xmlNode* n, const char* name, std::string& value) {
        // Attributes of Metalink elements are in no namespace.
        std::unique_ptr<xmlChar, XmlFree> text(xmlGetNoNsProp(n, reinterpret_cast<const xmlChar*>(name)));
        if (!text) return false;
        value = Trimmed(reinterpret_cast<const char*>(text.get()));
        return true;
    }

    // Decimal digits only, at most max.
    static bool Number(const std::string& text, uint64_t u64Max, uint64_t& out) {
        // Nineteen digits give at most 9999999999999999999, which is below 2^64, so the loop
        // cannot overflow and the bound can be tested afterwards. Signs, points and inner spaces
        // are refused, and out is written only on success.
        if (text.empty() || text.size() > 19) return false;
        uint64_t value = 0;
        for (char c : text) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return false;
            value = value * 10 + static_cast<uint64_t>(c - '0');
        }
        if (value > u64Max) return false;
        out = value;
        return true;
    }

    // The count equals the 1-based number of the file being read, because File appends its entry
    // before it reports anything through here.
    std::string Where() const { return m_name + ", file " + std::to_string(m_out.size()) + ": "; }

    bool File(const xmlNode* node, std::string& error) {
        if (m_out.size() >= MetalinkReader::kMaxFiles) {
            error = m_name + " names more than " + std::to_string(MetalinkReader::kMaxFiles) + " files";
            return false;
        }
        // The entry is filled in place. The reference stays valid because nothing else is appended
        // to m_out until File returns.
        m_out.emplace_back();
        MetalinkFile& file = m_out.back();
        if (!Attribute(node, "name", file.name) || file.name.empty()) {
            error = Where() + "a file without a name";
            return false;
        }
        for (const xmlNode* n = node->children; n; n = n->next) {
            if (Is(n, "size")) {
                uint64_t u64Size = 0;
                if (!Number(Text(n), static_cast<uint64_t>(INT64_MAX), u64Size)) {
                    error = Where() + "the size is not a number of bytes: '" + Printable::Of(Text(n).substr(0, 40)) + "'";
                    return false;
                }
                // The bound of INT64_MAX keeps the cast from giving a negative number, which would
                // read as "not given". If size is repeated, the last one counts.
                file.nSize = static_cast<int64_t>(u64Size);
            } else if (m_ns == kNamespace4 && !Checks(n, file, error)) {
                // Reached only for a bad pieces element: Checks returns true for elements it does
                // not handle, and the chain then goes on to the url test.
                return false;
            } else if (m_ns == kNamespace4 && Is(n, "url") && !Url(n, file, error)) {
                return false;
            } else if (m_ns == kNamespace3 && Is(n, "verification")) {
                // Version 3 keeps digests one level deeper, in verification, and URLs in
                // resources. The same helpers read them there, so both versions fill the same
                // fields.
                for (const xmlNode* v = n->children; v; v = v->next) {
                    if (!Checks(v, file, error)) return false;
                }
            } else if (m_ns == kNamespace3 && Is(n, "resources")) {
                for (const xmlNode* r = n->children; r; r = r->next) {
                    if (Is(r, "url") && !Url(r, file, error)) return false;
                }
            }
        }
        return true;
    }

    // A hash or pieces element; anything else is not this function's.
    bool Checks(const xmlNode* n, MetalinkFile& file, std::string& error) {
        if (Is(n, "hash")) {
            MetalinkHash hash;
            // A missing type stays empty and the digest is stored as written; neither is judged
            // here.
            Attribute(n, "type", hash.type);
            hash.hex = Text(n);
            file.hashes.push_back(hash);
            return true;
        }
        if (!Is(n, "pieces")) return true;
        MetalinkPieces pieces;
        std::string length;
        Attribute(n, "type", pieces.type);
        // The shift is done in 64 bits, since 2^40 does not fit a 32-bit int. Zero passes Number
        // and is refused separately, because the length later divides the file's size.
        if (!Attribute(n, "length", length) || !Number(length, uint64_t(1) << 40, pieces.u64Length) ||
            pieces.u64Length == 0) {
            error = Where() + "pieces need a length from 1 byte to 1 TiB: '" + Printable::Of(length.substr(0, 40)) + "'";
            return false;
        }
        // Digests are stored in document order. The limit is tested before each one is added, so
        // the list never grows beyond it.
        for (const xmlNode* h = n->children; h; h = h->next) {
            if (!Is(h, "hash")) continue;
            if (pieces.hashes.size() >= MetalinkReader::kMaxPieces) {
                error = Where() + "more than " + std::to_string(MetalinkReader::kMaxPieces) + " pieces";
                return false;
            }
            pieces.hashes.push_back(Text(h));
        }
        file.pieces.push_back(pieces);
        return true;
    }

    bool Url(const xmlNode* n, MetalinkFile& file, std::string& error) {
        if (file.urls.size() >= MetalinkReader::kMaxUrls) {
            error = Where() + "more than " + std::to_string(MetalinkReader::kMaxUrls) + " URLs";
            return false;
        }
        // A version 3 URL without a type is kept. One of another type is skipped with true, so a
        // torrent beside usable URLs does not fail the file.
        std::string type;
        // Version 3 lists torrents among its URLs; only what is fetched over HTTP is kept.
        if (m_ns == kNamespace3 && Attribute(n, "type", type) && type != "http" && type != "https") return true;
        MetalinkUrl url;
        url.url = Text(n);
        Attribute(n, "location", url.location);
        std::string rank;
        uint64_t u64Rank = 0;
        // Both versions end up on one scale where the lower number goes first: preference 100
        // becomes 101 - 100 = 1, and preference 0 becomes 101. A missing, malformed or
        // out-of-range rank is no error; the URL keeps 999999 and sorts last.
        if (m_ns == kNamespace4) {
            // priority: 1 (first) to 999999.
            if (Attribute(n, "priority", rank) && Number(rank, 999999, u64Rank) && u64Rank > 0)
                url.nPriority = static_cast<uint32_t>(u64Rank);
        } else if (Attribute(n, "preference", rank) && Number(rank, 100, u64Rank)) {
            // preference: 100 (first) to 0.
            url.nPriority = static_cast<uint32_t>(101 - u64Rank);
        }
        file.urls.push_back(url);
        return true;
    }

    // Both are references to what Parse was given, so a Walker must not outlive that call.
    const std::string& m_name;
    std::vector<MetalinkFile>& m_out;
    const char* m_ns = kNamespace4;
};

// A document type declaration is the only way to entities beyond the five predefined
// ones, external or expanding; Metalink needs none.
bool HasDoctype(const std::string& text) { return text.find("<!DOCTYPE") != std::string::npos; }

} // namespace

bool MetalinkReader::Available() { return true; }

bool MetalinkReader::Parse(const std::string& text, const std::string& name, std::vector<MetalinkFile>& out,
                           std::string& error) {
    out.clear();
    // This bound also keeps the later cast of the size to int in range: 32 MiB is 33554432 bytes.
    if (text.size() > kMaxBytes) {
        error = name + " is larger than " + std::to_string(kMaxBytes >> 20) + " MiB";
        return false;
    }
    if (HasDoctype(text)) {
        error = name + " declares a document type (<!DOCTYPE>), which a Metalink document never needs; not read";
        return false;
    }
    // The library's global setup runs once even when several threads parse at the same time; later
    // calls pass straight through.
    static std::once_flag s_init;
    std::call_once(s_init, [] { xmlInitParser(); });
    std::unique_ptr<xmlParserCtxt, ContextFree> context(xmlNewParserCtxt());
    if (!context) {
        error = "out of memory reading " + name;
        return false;
    }
    // No network, no entity substitution, no DTD loading, no errors printed by the library.
    const int nOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    std::unique_ptr<xmlDoc, DocFree> doc(xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()),
                                                            nullptr, nullptr, nOptions));
    if (!doc) {
        // The error record belongs to the context, so its message has to be copied before the
        // context is freed on return.
        const xmlError* e = xmlCtxtGetLastError(context.get());
        // The parser's words may quote the document.
        std::string detail = e && e->message ? Printable::Of(Trimmed(e->message)) : "not well-formed";
        error = name + " is not well-formed XML" + (e ? " (line " + std::to_string(e->line) + ": " + detail + ")" : "");
        return false;
    }
    // The tree is asked too, because the search above compares single bytes and would not match a
    // declaration written in UTF-16.
    if (doc->intSubset || doc->extSubset) {
        error = name + " declares a document type, which a Metalink document never needs; not read";
        return false;
    }
    Walker walker(name, out);
    if (!walker.Root(xmlDocGetRootElement(doc.get()), error)) {
        out.clear();
        return false;
    }
    return true;
}

bool MetalinkReader::Read(const std::string& path, std::vector<MetalinkFile>& out, std::string& error) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        error = "cannot read the Metalink file " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    char buffer[65536];
    // The last block is usually short: read then reports failure although gcount is above zero,
    // and those bytes must still be appended. The next round reads nothing and ends the loop.
    while (file.read(buffer, sizeof buffer) || file.gcount() > 0) {
        text.append(buffer, static_cast<size_t>(file.gcount()));
        // Stops at most one block past the limit, so a huge file is not loaded whole. The text is
        // then too long for Parse, which reports the size.
        if (text.size() > kMaxBytes) break;
    }
    // Reaching the end of the file sets eof and fail but not bad, so only a real read error gets
    // here.
    if (file.bad()) {
        error = "cannot read the Metalink file " + path + ": " + std::strerror(errno);
        return false;
    }
    return Parse(text, path, out, error);
}
