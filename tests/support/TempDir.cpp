/*
 * Gets a unique folder from mkdtemp, opens it to other accounts, and removes it through an error
 * code so that a failed removal does not throw from the destructor.
 */
#include "TempDir.h"

#include "Utils/TextUtils.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tavre-test-XXXXXX").string();
    if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
    // Servers that drop privileges (nginx) read the files a test puts here.
    std::error_code ec;
    // mkdtemp creates the folder with mode 0700; this replaces it with 0755, and a failure here is
    // ignored.
    fs::permissions(m_path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, ec);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

std::wstring TempDir::wpath() const { return Utf8ToUtf16(m_path); }
