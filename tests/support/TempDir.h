// A fresh folder under the system's temporary folder, removed with its contents.
#pragma once
#include <string>

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::wstring wpath() const;
    // The path of a name inside the folder.
    std::string operator/(const std::string& strName) const { return m_path + "/" + strName; }

private:
    std::string m_path;
};
