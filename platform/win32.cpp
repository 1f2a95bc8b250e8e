// The operating-system interface on Windows: wide-character names, long paths, reparse points.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <winternl.h>
// winternl.h before shellapi.h: the latter needs the types of the former.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/paths.h"
#include "base/unicode.h"
#include "platform/change_watch.h"
#include "platform/platform.h"
#include "platform/retry.h"
#include "platform/stop_signals.h"
#include "platform/system_error.h"
#include "platform/win32_stop.h"
#include "platform/win32_system.h"

// The native directory query, which reads a directory through an open handle. The system
// headers of user mode do not declare it.
extern "C" NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event,
                                               PIO_APC_ROUTINE ApcRoutine, PVOID ApcContext,
                                               PIO_STATUS_BLOCK IoStatusBlock,
                                               PVOID FileInformation, ULONG Length,
                                               FILE_INFORMATION_CLASS FileInformationClass,
                                               BOOLEAN ReturnSingleEntry, PUNICODE_STRING FileName,
                                               BOOLEAN RestartScan);

namespace qj::platform {
namespace {

constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr ULONG kOpenForBackupIntent = 0x00004000;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names: UTF-16 from the system, UTF-8 everywhere else.

std::string toUtf8(const wchar_t* s, std::size_t n) {
  return utf16ToUtf8(std::u16string(s, s + n));
}

std::string toUtf8(const std::wstring& s) { return toUtf8(s.data(), s.size()); }

std::wstring toWide(std::string_view s) {
  std::u16string u = utf8ToUtf16(s);
  return std::wstring(u.begin(), u.end());
}

// ---------------------------------------------------------------------------------------------
// Errors.

// The system's description of an error, in English where the system has it (as the POSIX build
// gives its reasons), without the closing full stop and with a lower-case first letter.
std::string reason(DWORD err) {
  wchar_t* buf = nullptr;
  const DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = 0;
  for (DWORD lang : {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)), DWORD{0}}) {
    n = ::FormatMessageW(flags, nullptr, err, lang, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    if (n != 0) break;
  }
  std::string s;
  if (n != 0 && buf != nullptr) s = toUtf8(buf, n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) return "error " + std::to_string(err);
  return asReason(std::move(s));
}

namespace {

Error sysError(std::string_view op, const std::string& path, DWORD err) {
  return stepError(op, path, reason(err),
                   err == ERROR_TOO_MANY_OPEN_FILES || err == ERROR_NO_SYSTEM_RESOURCES);
}

DWORD ntError(NTSTATUS st) { return ::RtlNtStatusToDosError(st); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths.

// The path in the form that takes no length limit ("\\?\C:\..." or "\\?\UNC\host\share\...").
// A clean absolute path is taken literally, so that a name the walk found (one ending in a dot,
// say) is found again; any other path is first made absolute by the system's own rules.
std::wstring systemPath(const std::string& path) {
  const paths::Style& st = paths::windowsStyle;
  std::wstring w;
  if (paths::isAbsolute(path, st) && paths::clean(path, st) == path) {
    w = toWide(path);
  } else {
    std::wstring in = toWide(path.empty() ? std::string_view(".") : std::string_view(path));
    DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (n == 0) return in;  // the open reports what is wrong with it
    w.resize(n);
    n = ::GetFullPathNameW(in.c_str(), n, w.data(), nullptr);
    w.resize(n);
  }
  std::replace(w.begin(), w.end(), L'/', L'\\');
  if (w.rfind(L"\\\\?\\", 0) == 0 || w.rfind(L"\\\\.\\", 0) == 0) return w;
  if (w.rfind(L"\\\\", 0) == 0) {
    std::wstring unc = L"\\\\?\\UNC\\" + w.substr(2);
    // A share named alone stands for its top directory.
    if (std::count(unc.begin() + 8, unc.end(), L'\\') < 2) unc += L'\\';
    return unc;
  }
  return L"\\\\?\\" + w;
}

namespace {

// A symbolic link, a junction, or another reparse point that stands for another name: never a
// directory, never followed. A reparse point without a tag comes from a system that reports no
// tags and is taken for a link too.
bool isLink(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && (tag == 0 || (tag & 0x20000000) != 0);
}

bool isPlainDir(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(attributes, tag);
}

// The entry an open handle stands for, itself and not what a link at it names.
bool ownTypeIsDir(HANDLE h, DWORD& err) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) {
    err = ::GetLastError();
    return false;
  }
  err = 0;
  return isPlainDir(info.FileAttributes, info.ReparseTag);
}

}  // namespace

Error currentDir(std::string& out) {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Error("getwd: " + reason(::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      out = toUtf8(buf);
      return {};
    }
    buf.resize(n);
  }
}

Error fullPath(const std::string& path, std::string& out) {
  std::wstring in = toWide(path);
  DWORD n = ::GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (n == 0) return sysError("fullpath", path, ::GetLastError());
  std::wstring buf(n, L'\0');
  n = ::GetFullPathNameW(in.c_str(), n, buf.data(), nullptr);
  if (n == 0 || n >= buf.size()) return sysError("fullpath", path, ::GetLastError());
  buf.resize(n);
  out = toUtf8(buf);
  return {};
}

std::vector<std::string> arguments(int, char**) {
  // argv holds the arguments in the local code page, which cannot spell every file name.
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* wargv = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (wargv == nullptr) return out;
  for (int i = 1; i < n; ++i) out.push_back(toUtf8(wargv[i], std::wcslen(wargv[i])));
  ::LocalFree(wargv);
  return out;
}

namespace {

HANDLE handleOf(const Dir& d) { return reinterpret_cast<HANDLE>(d.value()); }

Error idOf(const BY_HANDLE_FILE_INFORMATION& info, DirId& out) {
  out.device = info.dwVolumeSerialNumber;
  out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return {};
}

class Win32Folders final : public FolderSource {
 public:
  Fault closeHandle(std::intptr_t value) override {
    if (!::CloseHandle(reinterpret_cast<HANDLE>(value))) {
      return Fault{Fault::Kind::other, static_cast<std::uint32_t>(::GetLastError())};
    }
    return {};
  }

  Error open(const std::string& path, bool followLink, Dir& out) override {
    // A link at the last element is refused unless followLink is set, and then the handle
    // stands for what the link names.
    const DWORD flags =
        FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE h = ::CreateFileW(systemPath(path).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, kShareAll,
                             nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      Error e = sysError("open", path, err);
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return e;
      return Error(e.message(), e.reason(), Error::Kind::notFound);
    }
    return adopt(h, path, out);
  }

  Error openBelow(const Dir& parent, const std::string& name, Dir& out) override {
    // Relative to the open parent, as the native interface allows: no path is formed, so no
    // length limit applies, and the name is taken exactly as listed.
    std::wstring w = toWide(name);
    if (w.size() * sizeof(wchar_t) > 0xFFFE)
      return sysError("open", name, ERROR_FILENAME_EXCED_RANGE);
    UNICODE_STRING us;
    us.Buffer = w.data();
    us.Length = static_cast<USHORT>(w.size() * sizeof(wchar_t));
    us.MaximumLength = us.Length;
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, 0, handleOf(parent), nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    NTSTATUS st = ::NtCreateFile(&h, FILE_LIST_DIRECTORY | SYNCHRONIZE, &oa, &io, nullptr, 0,
                                 kShareAll, FILE_OPEN,
                                 FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT |
                                     FILE_OPEN_REPARSE_POINT | kOpenForBackupIntent,
                                 nullptr, 0);
    if (st < 0) return sysError("open", name, ntError(st));
    return adopt(h, name, out);
  }

  Error identify(const Dir& dir, DirId& out) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handleOf(dir), &info)) {
      return Error("identify: " + reason(::GetLastError()));
    }
    return idOf(info, out);
  }

  Error identifyPath(const std::string& path, DirId& out, bool& isDir) override {
    // Opened without the reparse-point flag, so that a link is followed to what it names.
    HANDLE h = ::CreateFileW(systemPath(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = ::GetLastError();
      Error e = sysError("stat", path, err);
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return e;
      return Error(e.message(), e.reason(), Error::Kind::notFound);
    }
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = ::GetFileInformationByHandle(h, &info);
    DWORD err = ::GetLastError();
    ::CloseHandle(h);
    if (!ok) return sysError("stat", path, err);
    isDir = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return idOf(info, out);
  }

  Error identifyEntry(const Dir& dir, const std::string& name, DirId& out) override {
    Dir h;
    if (Error e = openBelow(dir, name, h)) return e;
    return identify(h, out);
  }

  Error read(const Dir& dir, std::vector<char>& buffer,
             FunctionRef<void(std::string_view name, bool isDir)> onEntry) override;
  // Every way into a directory again (a junction, a mount point of a volume, a link) is a
  // reparse point, which the walk never follows.
  bool mayLoop() const override { return false; }

 private:
  // Takes an opened handle as the directory it must be, itself and not what a link at it names.
  Error adopt(HANDLE h, const std::string& what, Dir& out) {
    DWORD err = 0;
    if (!ownTypeIsDir(h, err)) {
      ::CloseHandle(h);
      if (err != 0) return sysError("open", what, err);
      const Error e = sysError("open", what, ERROR_DIRECTORY);
      return Error(e.message(), e.reason(), Error::Kind::notFound);
    }
    out = Dir(*this, reinterpret_cast<std::intptr_t>(h));
    return {};
  }
};

// A directory is read with the native query, many entries per call into one reused buffer.
Error Win32Folders::read(const Dir& dir, std::vector<char>& buf,
                         FunctionRef<void(std::string_view name, bool isDir)> onEntry) {
  if (buf.size() < 64 * 1024) buf.resize(64 * 1024);
  HANDLE h = handleOf(dir);
  bool restart = true;
  std::string name;
  for (;;) {
    IO_STATUS_BLOCK io{};
    NTSTATUS st = ::NtQueryDirectoryFile(h, nullptr, nullptr, nullptr, &io, buf.data(),
                                         static_cast<ULONG>(buf.size()),
                                         FileFullDirectoryInformation, FALSE, nullptr, restart);
    restart = false;
    if (st == kNoMoreFiles || st == kNoSuchFile) return {};
    if (st < 0) {
      std::string why = reason(ntError(st));
      return Error("read directory: " + why, why, Error::Kind::other);
    }
    std::size_t pos = 0;
    for (;;) {
      FILE_FULL_DIR_INFORMATION info;
      const char* rec = buf.data() + pos;
      std::memcpy(&info, rec, offsetof(FILE_FULL_DIR_INFORMATION, FileName));
      const std::size_t units = info.FileNameLength / sizeof(wchar_t);
      std::wstring wname(units, L'\0');
      std::memcpy(wname.data(), rec + offsetof(FILE_FULL_DIR_INFORMATION, FileName),
                  units * sizeof(wchar_t));
      const bool dot =
          (units == 1 && wname[0] == L'.') || (units == 2 && wname[0] == L'.' && wname[1] == L'.');
      if (!dot) {
        // For a reparse point, the listing gives its tag in place of the extended attributes' size.
        name = toUtf8(wname);
        onEntry(name, isPlainDir(info.FileAttributes, info.EaSize));
      }
      if (info.NextEntryOffset == 0) break;
      pos += info.NextEntryOffset;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The output file's steps.

namespace {

Fault faultOf(DWORD err) { return Fault{Fault::Kind::other, static_cast<std::uint32_t>(err)}; }

HANDLE handleOf(const File& f) { return reinterpret_cast<HANDLE>(f.value()); }

// One write at the file's current position, of at most what one call takes.
Fault writeOnce(HANDLE h, std::string_view data, std::size_t& wrote) {
  wrote = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
  DWORD n = 0;
  if (!::WriteFile(h, data.data(), want, &n, nullptr)) {
    const DWORD err = ::GetLastError();
    return faultOf(err != 0 ? err : ERROR_WRITE_FAULT);
  }
  wrote = n;
  return {};
}

bool seek(HANDLE h, std::uint64_t to) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(to);
  return ::SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

// A playlist that another program holds open without letting it be replaced (a server sending
// it) is tried again for a while before it is written in place.
bool heldByAnother(DWORD err) {
  return err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED ||
         err == ERROR_LOCK_VIOLATION;
}

}  // namespace

Error stepError(std::string_view op, const std::string& path, Fault fault) {
  DWORD err = fault.code;
  if (err == 0) {
    switch (fault.kind) {
      case Fault::Kind::tooManyLinks:
        return stepError(op, path, "too many links", false);
      case Fault::Kind::tooLarge:
        err = ERROR_FILE_TOO_LARGE;
        break;
      case Fault::Kind::noMemory:
        err = ERROR_NOT_ENOUGH_MEMORY;
        break;
      case Fault::Kind::gone:
        err = ERROR_FILE_NOT_FOUND;
        break;
      case Fault::Kind::noProgress:
        err = ERROR_WRITE_FAULT;
        break;
      default:
        err = ERROR_HANDLE_EOF;
        break;  // cutShort too
    }
  }
  return sysError(op, path, err);
}

namespace {

class Win32Place final : public OutputPlace {
 public:
  explicit Win32Place(FileSteps& files) : files_(files) {}

  Fault locate(const std::string& path, OutputKind kind, FileStatus& found) override;
  Fault openStream(File& out) override;
  Fault openInPlace(File& out, FileStatus& status) override;
  void nameNew(std::string_view tail) override;
  void armRemoval() override { setCleanup(newPath_); }
  void disarmRemoval() override { setCleanup(L""); }
  Fault createNew(unsigned mode, File& out) override;
  // The new file keeps the folder's access list; its attributes follow in replaceWithNew.
  Fault giveOldOwner(const File&) override { return {}; }
  Fault replaceWithNew() override;
  Fault openNewToRead(File& out) override;
  Fault openToRead(File& out) override;
  void removeNew() override;
  void forgetNew() override { newPath_.clear(); }
  // A folder's entries reach the disk with the move itself (MOVEFILE_WRITE_THROUGH).
  Fault flushFolder() override { return {}; }
  Fault stillNames(const File& file, bool& same) override;

 private:
  Fault openAt(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
               File& out) {
    HANDLE h = ::CreateFileW(path.c_str(), access, share, nullptr, disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return faultOf(::GetLastError());
    out = File(files_, reinterpret_cast<std::intptr_t>(h));
    return {};
  }

  FileSteps& files_;
  std::wstring target_;   // the file written, in the system's form
  std::wstring folder_;   // its folder, with the closing separator
  std::wstring name_;     // its name there
  std::wstring newPath_;  // the new file
  bool exists_ = false;
};

Fault Win32Place::locate(const std::string& path, OutputKind kind, FileStatus& found) {
  handleStopRequests();
  found = FileStatus{};
  target_ = systemPath(path);
  // A device such as NUL (its full path is "\\.\NUL") has no length and is written in order.
  if (target_.rfind(L"\\\\.\\", 0) == 0) {
    found.kind = FileStatus::Kind::stream;
    return {};
  }
  DWORD attrs = ::GetFileAttributesW(target_.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A path that others can plant something at is never written through a link; the user's
    // own link is followed to the file it leads to, which is replaced, and stays a link.
    if (kind == OutputKind::regularOnly) {
      found.refusal = "is a symbolic link";
      return {};
    }
    HANDLE link = ::CreateFileW(target_.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (link == INVALID_HANDLE_VALUE) return faultOf(::GetLastError());
    std::wstring final(32768, L'\0');
    DWORD n = ::GetFinalPathNameByHandleW(link, final.data(), static_cast<DWORD>(final.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    DWORD err = ::GetLastError();
    ::CloseHandle(link);
    if (n == 0 || n >= final.size()) return faultOf(n == 0 ? err : ERROR_BUFFER_OVERFLOW);
    final.resize(n);
    target_ = final;
    attrs = ::GetFileAttributesW(target_.c_str());
  }
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      found.refusal = "is a directory";
      return {};
    }
    // A read-only file refuses writing to everyone, administrators too; Wine, run as the host's
    // superuser, would write it all the same.
    if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) return faultOf(ERROR_ACCESS_DENIED);
    exists_ = true;
    found.kind = FileStatus::Kind::regular;
  }
  const std::size_t sep = target_.find_last_of(L'\\');
  folder_ = target_.substr(0, sep + 1);
  name_ = target_.substr(sep + 1);
  return {};
}

Fault Win32Place::openStream(File& out) {
  return openAt(target_, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL, out);
}

Fault Win32Place::openInPlace(File& out, FileStatus& status) {
  if (Fault f = openAt(target_, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, out)) {
    if (f.code == ERROR_ACCESS_DENIED) f.kind = Fault::Kind::refused;
    if (f.code == ERROR_WRITE_PROTECT) f.kind = Fault::Kind::readOnly;
    return f;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(handleOf(out), &info)) return faultOf(::GetLastError());
  status = FileStatus{};
  status.kind = FileStatus::Kind::regular;
  status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  status.links = info.nNumberOfLinks;
  return {};
}

Fault Win32Place::stillNames(const File& file, bool& same) {
  same = false;
  BY_HANDLE_FILE_INFORMATION open, named;
  if (!::GetFileInformationByHandle(handleOf(file), &open)) return faultOf(::GetLastError());
  HANDLE h = ::CreateFileW(target_.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    return err == ERROR_FILE_NOT_FOUND ? Fault{} : faultOf(err);
  }
  const BOOL ok = ::GetFileInformationByHandle(h, &named);
  const DWORD err = ::GetLastError();
  ::CloseHandle(h);
  if (!ok) return faultOf(err);
  same = open.dwVolumeSerialNumber == named.dwVolumeSerialNumber &&
         open.nFileIndexHigh == named.nFileIndexHigh && open.nFileIndexLow == named.nFileIndexLow;
  return {};
}

void Win32Place::nameNew(std::string_view tail) {
  newPath_ = folder_ + L"." + name_.substr(0, 240) + L"." + toWide(tail);
}

Fault Win32Place::createNew(unsigned mode, File& out) {
  // Only the owner's write bit has a meaning here: without it the file is made read-only. No
  // security descriptor is given, so the file gets the folder's inherited access list.
  const DWORD attributes = (mode & 0200) != 0 ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  // A watch that stops meanwhile finds the file made, and removes it, or never made.
  Fault f;
  withoutStops([&] {
    f = openAt(newPath_, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, CREATE_NEW,
               attributes, out);
  });
  if (f.code == ERROR_FILE_EXISTS || f.code == ERROR_ALREADY_EXISTS) {
    f.kind = Fault::Kind::nameTaken;
  }
  if (f.code == ERROR_ACCESS_DENIED) f.kind = Fault::Kind::refused;
  if (f.code == ERROR_WRITE_PROTECT) f.kind = Fault::Kind::readOnly;
  return f;
}

Fault Win32Place::replaceWithNew() {
  // The new file takes the old one's attributes (hidden, say), then its name. (The system's own
  // ReplaceFileW would keep more, but where it cannot finish it leaves a backup file of its own
  // making behind.)
  if (exists_) {
    const DWORD attrs = ::GetFileAttributesW(target_.c_str());
    constexpr DWORD kKept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                            FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & kKept) != 0) {
      ::SetFileAttributesW(newPath_.c_str(), attrs & kKept);
    }
  }
  DWORD err = 0;
  for (int attempt = 0; attempt < 50; ++attempt) {
    const BOOL ok = ::MoveFileExW(newPath_.c_str(), target_.c_str(),
                                  MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (ok) return {};
    err = ::GetLastError();
    if (!exists_ || !heldByAnother(err)) break;
    ::Sleep(20);
  }
  if (!exists_ || !heldByAnother(err)) return faultOf(err);
  return Fault{Fault::Kind::heldOpen, static_cast<std::uint32_t>(err)};
}

Fault Win32Place::openNewToRead(File& out) {
  return openAt(newPath_, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL, out);
}

Fault Win32Place::openToRead(File& out) {
  return openAt(target_, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, out);
}

void Win32Place::removeNew() {
  if (!newPath_.empty()) ::DeleteFileW(newPath_.c_str());
  newPath_.clear();
}

class Win32Files final : public FileSteps {
 public:
  Fault closeHandle(std::intptr_t value) override {
    if (!::CloseHandle(reinterpret_cast<HANDLE>(value))) return faultOf(::GetLastError());
    return {};
  }

  std::unique_ptr<OutputPlace> newPlace() override { return std::make_unique<Win32Place>(*this); }

  Fault write(const File& file, std::string_view data, std::size_t& wrote) override {
    return writeOnce(handleOf(file), data, wrote);
  }

  Fault writeAt(const File& file, std::string_view data, std::uint64_t at,
                std::size_t& wrote) override {
    wrote = 0;
    if (!seek(handleOf(file), at)) return faultOf(::GetLastError());
    return writeOnce(handleOf(file), data, wrote);
  }

  Fault readAt(const File& file, char* buf, std::size_t size, std::uint64_t at,
               std::size_t& got) override {
    got = 0;
    if (!seek(handleOf(file), at)) return faultOf(::GetLastError());
    DWORD n = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handleOf(file), buf, want, &n, nullptr)) return faultOf(::GetLastError());
    got = n;
    return {};
  }

  Fault flush(const File& file) override {
    if (!::FlushFileBuffers(handleOf(file))) return faultOf(::GetLastError());
    return {};
  }

  void startFlush(const File&, std::uint64_t, std::uint64_t) override {
    // The system writes a file's data out on its own; only a whole flush waits for it.
  }

  Fault status(const File& file, FileStatus& out) override {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handleOf(file), &info)) return faultOf(::GetLastError());
    out = FileStatus{};
    out.kind = FileStatus::Kind::regular;
    out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    out.links = info.nNumberOfLinks;
    out.device = info.dwVolumeSerialNumber;
    out.inode = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    out.modified = (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
    return {};
  }

  Fault lock(const File& file, bool wait, bool& locked) override {
    // One byte far past any real offset: readers, who take no lock, are never refused a byte of
    // the file, and every run that writes it in place asks for the same byte.
    OVERLAPPED at{};
    at.Offset = 0xFFFFFFFE;
    at.OffsetHigh = 0x7FFFFFFF;
    const DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    locked = ::LockFileEx(handleOf(file), flags, 0, 1, 0, &at) != 0;
    if (locked) return {};
    const DWORD err = ::GetLastError();
    if (!wait && (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING)) return {};
    return faultOf(err);
  }

  Fault setLength(const File& file, std::uint64_t length) override {
    if (!seek(handleOf(file), length) || !::SetEndOfFile(handleOf(file))) {
      return faultOf(::GetLastError());
    }
    return {};
  }

  // Space is taken as it is written.
  Fault reserve(const File&, std::uint64_t, bool& reserved) override {
    reserved = false;
    return {};
  }

  Fault sendRange(const File&, const File&, std::uint64_t, std::size_t,
                  std::size_t& copied) override {
    copied = 0;
    return {};
  }

  // The content is held in the heap.
  File openMemoryFile() override { return {}; }
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Console and process.

bool stderrIsTerminal() {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

unsigned stderrColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!::GetConsoleScreenBufferInfo(::GetStdHandle(STD_ERROR_HANDLE), &info)) return 0;
  const int width = info.srWindow.Right - info.srWindow.Left + 1;
  return width > 0 ? static_cast<unsigned>(width) : 0;
}

bool stdoutIsCharDevice() {
  HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  return ::GetFileType(h) == FILE_TYPE_CHAR;
}

namespace {

// Text goes out as the bytes it is, never through the C runtime, whose text mode would write
// every line feed as a carriage return and a line feed. A console is the exception: it takes
// wide characters, which show right whatever its code page, and is asked to read the colour
// sequences rather than print them.
void writeConsole(DWORD which, std::string_view text) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) {
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) {
      ::SetConsoleMode(h, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    std::wstring w = toWide(text);
    std::size_t done = 0;
    while (done < w.size()) {
      DWORD n = 0;
      std::size_t want = std::min<std::size_t>(w.size() - done, 16 * 1024);
      // A call's text never ends between the two halves of a surrogate pair.
      if (done + want < w.size() && w[done + want - 1] >= 0xD800 && w[done + want - 1] <= 0xDBFF) {
        --want;
      }
      if (!::WriteConsoleW(h, w.data() + done, static_cast<DWORD>(want), &n, nullptr) || n == 0) {
        return;
      }
      done += n;
    }
    return;
  }
  // A write that fails is given up: there is nowhere left to tell of it.
  (void)writeWhole(
      text, [h](std::string_view rest, std::size_t& wrote) { return writeOnce(h, rest, wrote); });
}

class Win32Console final : public Console {
 public:
  void out(std::string_view text) override { writeConsole(STD_OUTPUT_HANDLE, text); }
  void err(std::string_view text) override { writeConsole(STD_ERROR_HANDLE, text); }
};

}  // namespace

const System& host() {
  static Win32Folders folders;
  static Win32Files files;
  static Win32Console console;
  static const System system{folders, files, console, stopHold()};
  return system;
}

void writeOut(std::string_view text) { writeConsole(STD_OUTPUT_HANDLE, text); }
void writeErr(std::string_view text) { writeConsole(STD_ERROR_HANDLE, text); }

void ignoreWriteSignals() {
  // A closed pipe or a full disk makes a write fail with an error here; no signal ends the
  // process. A drive without a medium must not stop the run with a dialog box either.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::size_t openFileLimit() {
  // Handles are limited only by memory.
  return SIZE_MAX;
}

// No limit applies to the length of a file.
std::uint64_t fileSizeLimit() { return UINT64_MAX; }

unsigned processorCount() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    unsigned n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  return std::max(1U, std::thread::hardware_concurrency());
}

ThreadUsage threadUsage() {
  ThreadUsage u;
  FILETIME created, exited, kernel, user;
  if (!::GetThreadTimes(::GetCurrentThread(), &created, &exited, &kernel, &user)) return u;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  u.cpu = (ticks(kernel) + ticks(user)) * 100;  // counted in 100 ns
  return u;
}

bool environmentValue(const char* name, std::string& out) {
  const std::wstring w = toWide(name);
  DWORD n = ::GetEnvironmentVariableW(w.c_str(), nullptr, 0);
  if (n == 0) return false;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(w.c_str(), value.data(), n);
  value.resize(n);
  out = toUtf8(value);
  return true;
}

}  // namespace qj::platform
