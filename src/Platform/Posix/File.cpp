#include "Platform/File.h"

#include "Platform/FileWrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace Platform {

namespace {

int OpenFlags(File::Mode eMode) {
    switch (eMode) {
    case File::Mode::ReadOnly: return O_RDONLY;
    case File::Mode::ReadWriteExisting: return O_RDWR;
    case File::Mode::ReadWriteCreate: return O_RDWR;
    case File::Mode::WriteCreate: return O_WRONLY;
    }
    return O_RDONLY;
}

// tmpfs and ramfs: "allocating" there is writing zeros into memory pages, which costs
// more than the parts' own writes; a sparse size is what the reservation is for.
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = static_cast<long>(0x858458f6);

bool AllocationWritesZeros(int fd) {
    struct statfs fs {};
    if (fstatfs(fd, &fs) != 0) return false;
    const long nType = static_cast<long>(fs.f_type);
    return nType == kTmpfsMagic || nType == kRamfsMagic;
}

bool Creates(File::Mode eMode) { return eMode == File::Mode::ReadWriteCreate || eMode == File::Mode::WriteCreate; }

int OpenNoFollow(const std::string& strNative, int nFlags) {
    int fd;
    do {
        fd = open(strNative.c_str(), nFlags | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// What may be done to an open file: 0, or why not. A folder is not a file here, as on
// the platform the engine came from; only a regular file of this user is written.
int CheckOpened(int fd, File::Mode eMode) {
    struct stat st;
    if (fstat(fd, &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (eMode == File::Mode::ReadOnly) return 0;
    // A second hard link would let the writes reach a file of another name.
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink <= 1 ? 0 : EPERM;
}

bool StatPath(const std::wstring& strPath, struct stat* pst) {
    return !strPath.empty() && stat(NativePath(strPath).c_str(), pst) == 0;
}

// The descriptor in the handle slot File shares with Windows.
int Fd(intptr_t h) { return static_cast<int>(h); }

}  // namespace

File File::Open(const std::wstring& strPath, Mode eMode) {
    File file;
    if (strPath.empty()) {
        file.m_nError = ENOENT;
        return file;
    }
    const std::string strNative = NativePath(strPath);
    const int nFlags = OpenFlags(eMode);
    // Created exclusively; an existing file is emptied only after it passed the check.
    int fd = Creates(eMode) ? OpenNoFollow(strNative, nFlags | O_CREAT | O_EXCL) : -1;
    const bool bCreated = fd >= 0;
    if (!bCreated && (!Creates(eMode) || errno == EEXIST)) fd = OpenNoFollow(strNative, nFlags);
    if (fd < 0) {
        file.m_nError = errno;
        return file;
    }
    int nError = bCreated ? 0 : CheckOpened(fd, eMode);
    if (nError == 0 && Creates(eMode) && !bCreated) {
        int rc;
        do {
            rc = ftruncate(fd, 0);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) nError = errno;
    }
    if (nError != 0) {
        close(fd);
        file.m_nError = nError;
        return file;
    }
    file.m_fd = fd;
    return file;
}

void File::Close() {
    if (m_fd < 0) return;
    // Linux releases the descriptor even when close reports an error: never retry.
    if (close(Fd(m_fd)) != 0) m_nError = errno;
    // Cleared even after an error, so a second Close does nothing and cannot close a descriptor
    // number that has since been reused.
    m_fd = -1;
}

bool File::Seek(int64_t i64Offset) {
    if (m_fd < 0) {
        m_nError = EBADF;
        return false;
    }
    if (i64Offset < 0) {
        m_nError = EINVAL;
        return false;
    }
    if (lseek(Fd(m_fd), static_cast<off_t>(i64Offset), SEEK_SET) < 0) {
        m_nError = errno;
        return false;
    }
    return true;
}

namespace {

// Writes what the services allow of cbData at i64Offset (the file position when
// negative). 0, or the error number of a write that stopped short.
int WriteAll(int fd, int64_t i64Offset, const void* pData, size_t cbData, size_t* pcbDone) {
    // For a positioned write, cbOffset is added to the base: a piece at offset 4096 of a write at
    // 1000 lands at 5096. pwrite leaves the file position alone.
    return WriteAllowed(pData, cbData, pcbDone, [fd, i64Offset](const char* p, size_t cb, size_t cbOffset, size_t* pcbWritten) {
        ssize_t n;
        // A write that fails with EINTR has stored nothing, so repeating it duplicates no bytes.
        do {
            n = i64Offset < 0 ? write(fd, p, cb)
                              : pwrite(fd, p, cb, static_cast<off_t>(i64Offset + static_cast<int64_t>(cbOffset)));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno;
        *pcbWritten = static_cast<size_t>(n);
        return 0;
    });
}

}  // namespace

bool File::Write(const void* pData, size_t cbData, size_t* pcbWritten) {
    size_t cbDone = 0;
    // The -1 selects the file position. m_nError is replaced on each call, so an earlier failure
    // does not make a good write return false.
    m_nError = m_fd < 0 ? EBADF : WriteAll(Fd(m_fd), -1, pData, cbData, &cbDone);
    if (pcbWritten) *pcbWritten = cbDone;
    return m_nError == 0;
}

bool File::WriteAt(int64_t i64Offset, const void* pData, size_t cbData, size_t* pcbWritten) {
    size_t cbDone = 0;
    // A negative offset is refused here because WriteAll would take it as "write at the file
    // position".
    m_nError = m_fd < 0 ? EBADF : i64Offset < 0 ? EINVAL : WriteAll(Fd(m_fd), i64Offset, pData, cbData, &cbDone);
    if (pcbWritten) *pcbWritten = cbDone;
    return m_nError == 0;
}

int File::Reserve(int64_t i64Size, Reservation eHow) {
    if (m_fd < 0) return EBADF;
    if (i64Size <= 0) return 0;
    // fallocate, not posix_fallocate: where the file system has no allocation call the
    // latter writes zeros over the whole size, which costs more than it saves.
    int rc;
    if (eHow == Reservation::SizeOnlyWhereZeroFilled && AllocationWritesZeros(Fd(m_fd))) {
        struct stat st {};
        if (fstat(Fd(m_fd), &st) != 0) return errno;
        if (st.st_size >= i64Size) return 0;
        do {
            rc = ftruncate(Fd(m_fd), static_cast<off_t>(i64Size));
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? 0 : errno;
    }
    do {
        rc = fallocate(Fd(m_fd), 0, 0, static_cast<off_t>(i64Size));
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return 0;
    const int nError = errno;
    return nError == EOPNOTSUPP || nError == ENOSYS ? 0 : nError;
}

bool File::Read(void* pBuffer, size_t cbBuffer, size_t* pcbRead) {
    size_t cbDone = 0;
    bool ok = true;
    if (m_fd < 0) {
        m_nError = EBADF;
        ok = false;
    }
    char* p = static_cast<char*>(pBuffer);
    // Loops because read may deliver less than asked. End of file ends the loop with true, so the
    // caller recognises it by a count below cbBuffer; after an error the bytes already read are
    // still counted.
    while (ok && cbDone < cbBuffer) {
        ssize_t n = read(Fd(m_fd), p + cbDone, cbBuffer - cbDone);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            m_nError = errno;
            ok = false;
        }
        if (n <= 0) break;
        cbDone += static_cast<size_t>(n);
    }
    if (pcbRead) *pcbRead = cbDone;
    return ok;
}

int64_t File::Size() const {
    struct stat st;
    if (m_fd < 0 || fstat(Fd(m_fd), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_size);
}

bool File::SetSize(int64_t i64Size) {
    if (m_fd < 0 || i64Size < 0) return false;
    while (ftruncate(Fd(m_fd), static_cast<off_t>(i64Size)) != 0) {
        if (errno != EINTR) {
            m_nError = errno;
            return false;
        }
    }
    return true;
}

bool PathFileExists(const std::wstring& strPath) {
    struct stat st;
    return StatPath(strPath, &st);
}

bool PathNameTaken(const std::wstring& strPath) {
    struct stat st;
    return !strPath.empty() && lstat(NativePath(strPath).c_str(), &st) == 0;
}

bool PathIsLink(const std::wstring& strPath) {
    struct stat st;
    return !strPath.empty() && lstat(NativePath(strPath).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool PathIsDirectory(const std::wstring& strPath) {
    struct stat st;
    return StatPath(strPath, &st) && S_ISDIR(st.st_mode);
}

// An existing folder gives EEXIST here, unlike in CreateDirectoryTree, which accepts it.
int CreateDirectoryOne(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    return mkdir(NativePath(strPath).c_str(), 0777) == 0 ? 0 : errno;
}

// "/a/b" makes "/a", then "/a/b". The search starts at 1 to step over the root, and a prefix that
// ends in '/' (from "a//b" or a trailing separator) is skipped because its folder was handled one
// step earlier.
int CreateDirectoryTree(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    std::string strNative = NativePath(strPath);
    // Each prefix ending before a separator, then the whole path.
    for (size_t pos = strNative.find('/', 1);; pos = strNative.find('/', pos + 1)) {
        std::string strPart = strNative.substr(0, pos);
        if (!strPart.empty() && strPart.back() != '/' && mkdir(strPart.c_str(), 0777) != 0) {
            int nError = errno;
            struct stat st;
            // An existing entry is fine if it is a folder; stat follows links, so a link to a
            // folder passes. Otherwise the last element gives EEXIST and an earlier one ENOTDIR.
            if (nError != EEXIST) return nError;
            if (stat(strPart.c_str(), &st) != 0) return errno;
            if (!S_ISDIR(st.st_mode)) return pos == std::string::npos ? EEXIST : ENOTDIR;
        }
        if (pos == std::string::npos) return 0;
    }
}

int RemoveFile(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    return unlink(NativePath(strPath).c_str()) == 0 ? 0 : errno;
}

namespace {

int CreateAndRemove(const std::string& strNative, int nFlags) {
    const int fd = open(strNative.c_str(), nFlags | O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    close(fd);
    return unlink(strNative.c_str()) == 0 ? 0 : errno;
}

}  // namespace

int TestCreateFile(const std::wstring& strPath) {
    if (strPath.empty()) return ENOENT;
    const std::string strNative = NativePath(strPath);
    struct stat st;
    if (lstat(strNative.c_str(), &st) == 0) {
        // A link goes, as the final rename would replace it; what it points at stays.
        if (S_ISLNK(st.st_mode)) return unlink(strNative.c_str()) == 0 ? 0 : errno;
        if (S_ISREG(st.st_mode) && st.st_uid != geteuid()) return EPERM;
        return CreateAndRemove(strNative, O_TRUNC);
    }
    const std::string strName = NativePath(PathFileName(strPath));
    const std::wstring strFolder = PathRemoveFileSpec(strPath);
    const std::string strDir = strFolder.empty() ? std::string(".") : NativePath(strFolder);
    const long nNameMax = pathconf(strDir.c_str(), _PC_NAME_MAX);
    if (nNameMax > 0 && strName.size() > static_cast<size_t>(nNameMax)) return ENAMETOOLONG;
#ifdef O_TMPFILE
    // A file without a name: the folder's write test, with nothing to clean up.
    const int fd = open(strDir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
    return CreateAndRemove(strNative, O_EXCL);
}

size_t MaxNativePathBytes() {
    return PATH_MAX;
}

}  // namespace Platform
