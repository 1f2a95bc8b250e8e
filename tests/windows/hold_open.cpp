// A Windows program for the tests: holds a file open, as a server sending it would, until a
// given number of milliseconds has passed. Usage: hold_open <file> <share> <marker> <ms>, where
// share is "rw" (read and write sharing, as most readers open a file), "rd" (read and delete
// sharing, which lets the file be replaced) or "wr" (the file made and held open for writing,
// readers let in, as a copying program holds the copy it writes), and marker a file it creates
// once the file is open.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const bool writes = std::strcmp(argv[2], "wr") == 0;
  const DWORD share = writes                            ? FILE_SHARE_READ
                      : std::strcmp(argv[2], "rd") == 0 ? FILE_SHARE_READ | FILE_SHARE_DELETE
                                                        : FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE h = ::CreateFileA(argv[1], writes ? GENERIC_WRITE : GENERIC_READ, share, nullptr,
                           writes ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 3;
  HANDLE marker = ::CreateFileA(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 4;
  ::CloseHandle(marker);
  ::Sleep(static_cast<DWORD>(std::atoi(argv[4])));
  if (writes) {
    DWORD wrote = 0;
    ::WriteFile(h, "done", 4, &wrote, nullptr);
  }
  ::CloseHandle(h);
  return 0;
}
