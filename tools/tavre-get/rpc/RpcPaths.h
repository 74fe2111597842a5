// Where a download asked for over RPC may go. Unless the daemon allows any folder, the
// folder (after links are followed as far as they exist) must be the download folder or
// below it, and the name a plain relative path without "..".
#pragma once
#include <string>

class RpcPaths {
public:
    RpcPaths(std::string root, bool bAllowAny) : m_root(std::move(root)), m_bAllowAny(bAllowAny) {}

    const std::string& Root() const { return m_root; }
    // dir as the call gave it (empty: the root; relative: below the root) to an absolute
    // folder; false with error in words when it may not be used.
    bool Folder(const std::string& dir, std::string& folder, std::string& error) const;
    // out (a name or a relative path) below folder; false with error when it may not be used.
    bool Name(const std::string& folder, const std::string& out, std::string& error) const;

private:
    bool Inside(const std::string& path) const;

    std::string m_root;  // absolute
    bool m_bAllowAny;
};
