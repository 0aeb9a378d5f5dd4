// Windows implementation of AppendFile.
#include <windows.h>

#include "NetServer/platform/AppendFile.h"

namespace NetServer {
namespace platform {

namespace {

HANDLE Native(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

const bool AppendFile::kRenamedWhileOpen = false;

AppendFile::~AppendFile() { Close(); }

std::string AppendFile::Open(const NativePath& path, bool truncate) {
  Close();
  // No security attributes: the handle is not inheritable. Opening the
  // reparse point itself (a symbolic link, a junction) instead of its target
  // lets it be seen and refused. Others may read and append (the log's
  // rotation closes it before renaming); the file is truncated only after
  // the checks.
  const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return FileErrorText(static_cast<int>(GetLastError()));
  std::string refusal;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    refusal = FileErrorText(static_cast<int>(GetLastError()));
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    refusal = "it is a link (reparse point), which the log never follows";
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || GetFileType(file) != FILE_TYPE_DISK) {
    refusal = "it is not a regular file";
  } else if (truncate && !SetEndOfFile(file)) {  // the pointer is at 0 after opening
    refusal = FileErrorText(static_cast<int>(GetLastError()));
  }
  if (!refusal.empty()) {
    CloseHandle(file);
    return refusal;
  }
  handle = reinterpret_cast<std::intptr_t>(file);
  return std::string();
}

bool AppendFile::IsOpen() const { return handle != -1; }

std::size_t AppendFile::Write(const char* data, std::size_t size, std::string& reason) {
  // To the end, where another process may have appended meanwhile.
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(Native(handle), zero, nullptr, FILE_END)) {
    reason = FileErrorText(static_cast<int>(GetLastError()));
    return 0;
  }
  std::size_t done = 0;
  while (done < size) {
    const std::size_t chunk = size - done > (1u << 30) ? (1u << 30) : size - done;
    DWORD n = 0;
    if (!WriteFile(Native(handle), data + done, static_cast<DWORD>(chunk), &n, nullptr)) {
      reason = FileErrorText(static_cast<int>(GetLastError()));
      done += n;
      break;
    }
    done += n;
    if (n == 0) {
      reason = FileErrorText(ERROR_DISK_FULL);
      break;
    }
  }
  return done;
}

std::uint64_t AppendFile::Position() const {
  LARGE_INTEGER zero{}, at{};
  if (!SetFilePointerEx(Native(handle), zero, &at, FILE_CURRENT)) return 0;
  return static_cast<std::uint64_t>(at.QuadPart);
}

std::uint64_t AppendFile::Size() const {
  LARGE_INTEGER size{};
  if (handle == -1 || !GetFileSizeEx(Native(handle), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool AppendFile::Truncate(std::uint64_t size) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size);
  return SetFilePointerEx(Native(handle), at, nullptr, FILE_BEGIN) && SetEndOfFile(Native(handle));
}

bool AppendFile::EndsWithLineEnd(std::uint64_t size) const {
  if (handle == -1 || size == 0) return true;
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(size - 1);
  char last = '\n';
  DWORD n = 0;
  if (!SetFilePointerEx(Native(handle), at, nullptr, FILE_BEGIN)) return true;
  return !ReadFile(Native(handle), &last, 1, &n, nullptr) || n != 1 || last == '\n';
}

AppendFile::Place AppendFile::PlaceAgainst(const NativePath& path) const {
  BY_HANDLE_FILE_INFORMATION open{};
  if (handle == -1 || !GetFileInformationByHandle(Native(handle), &open)) return Place::kAtPath;
  FILE_STANDARD_INFO standard{};
  if (open.nNumberOfLinks == 0 ||
      (GetFileInformationByHandleEx(Native(handle), FileStandardInfo, &standard, sizeof standard) &&
       standard.DeletePending)) {
    return Place::kRemoved;
  }
  // No access asked: only the file's identity is read. Backup semantics
  // would open a folder too; the reparse point itself, not its target.
  const HANDLE named = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (named == INVALID_HANDLE_VALUE) {
    // Asking for no access is refused only for a file whose deletion waits
    // for its last handle (where the system does not tell so on the handle).
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED) return Place::kRemoved;
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Place::kMoved : Place::kAtPath;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = GetFileInformationByHandle(named, &info) != 0;
  CloseHandle(named);
  if (!known) return Place::kAtPath;
  return info.dwVolumeSerialNumber == open.dwVolumeSerialNumber && info.nFileIndexHigh == open.nFileIndexHigh &&
                 info.nFileIndexLow == open.nFileIndexLow
             ? Place::kAtPath
             : Place::kMoved;
}

void AppendFile::Close() {
  if (handle == -1) return;
  CloseHandle(Native(handle));
  handle = -1;
}

}  // namespace platform
}  // namespace NetServer
