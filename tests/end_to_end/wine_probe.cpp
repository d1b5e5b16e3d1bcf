// A Windows program that the tests under Wine run beside quelvant.exe: it holds a log open the
// way a writer that denies deleting does, and reads and sets file attributes, since only a
// Windows program sees them as Windows does.
//
//   wine_probe hold PATH READY RELEASE   opens PATH for writing, sharing reading and writing but
//                                        not deleting; creates READY; closes PATH once RELEASE
//                                        exists (60 seconds at most)
//   wine_probe append PATH RECORD READY RELEASE
//                                        appends RECORD and CR LF to PATH every millisecond,
//                                        sharing everything, from before creating READY until
//                                        RELEASE exists (60 seconds at most); fails if any
//                                        write does
//   wine_probe numbered PATH RECORD COUNT MILLISECONDS READY keep|reopen
//                                        appends RECORD, a space, its number and CR LF to PATH,
//                                        COUNT records numbered from 1, one every MILLISECONDS,
//                                        sharing everything, creating READY after the first; keep
//                                        holds PATH open from the first to the last, reopen opens,
//                                        appends and closes it for each record (waiting a second at
//                                        most for a PATH that is missing); prints COUNT and fails
//                                        if any open or write does
//   wine_probe attributes PATH           prints the letters of PATH's attributes among R H S A
//   wine_probe set-attributes PATH LETTERS   gives PATH exactly the attributes of LETTERS
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct AttributeLetter {
    char letter;
    DWORD attribute;
};

constexpr AttributeLetter attribute_letters[] = {
    {'R', FILE_ATTRIBUTE_READONLY},
    {'H', FILE_ATTRIBUTE_HIDDEN},
    {'S', FILE_ATTRIBUTE_SYSTEM},
    {'A', FILE_ATTRIBUTE_ARCHIVE},
};

bool exists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool create_marker(const char* path) {
    const HANDLE marker =
        CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (marker == INVALID_HANDLE_VALUE) {
        return false;
    }
    CloseHandle(marker);
    return true;
}

int append(const char* path, const char* record, const char* ready, const char* release) {
    const HANDLE log =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        std::printf("cannot open %s: error %lu\n", path, GetLastError());
        return 2;
    }
    char line[256];
    const int length = std::snprintf(line, sizeof line, "%s\r\n", record);
    if (length <= 0 || length >= static_cast<int>(sizeof line)) {
        return 2;
    }
    int written = 0;
    for (int waited = 0; waited < 60000 && !exists(release); ++waited) {
        DWORD count = 0;
        if (!WriteFile(log, line, static_cast<DWORD>(length), &count, nullptr) ||
            count != static_cast<DWORD>(length)) {
            std::printf("write %d failed: error %lu\n", written + 1, GetLastError());
            return 2;
        }
        ++written;
        if (written == 1 && !create_marker(ready)) {
            return 2;
        }
        Sleep(1);
    }
    CloseHandle(log);
    std::printf("%d", written);
    return 0;
}

HANDLE open_to_append(const char* path) {
    const HANDLE log =
        CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        std::printf("cannot open %s: error %lu\n", path, GetLastError());
    }
    return log;
}

int numbered(const char* path, const char* record, int count, int milliseconds, const char* ready,
             bool keep) {
    HANDLE log = keep ? open_to_append(path) : INVALID_HANDLE_VALUE;
    if (keep && log == INVALID_HANDLE_VALUE) {
        return 2;
    }
    for (int number = 1; number <= count; ++number) {
        // Wine's ReplaceFileW renames in steps, and the log's name is missing for a moment
        // between them: a writer that opens it each time waits for it, a second at the most.
        for (int tries = 0; !keep && tries < 1000; ++tries) {
            log = CreateFileA(path, FILE_APPEND_DATA,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (log != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) {
                break;
            }
            Sleep(1);
        }
        if (!keep && log == INVALID_HANDLE_VALUE) {
            std::printf("cannot open %s: error %lu\n", path, GetLastError());
            return 2;
        }
        char line[256];
        const int length = std::snprintf(line, sizeof line, "%s %d\r\n", record, number);
        if (length <= 0 || length >= static_cast<int>(sizeof line)) {
            return 2;
        }
        DWORD written = 0;
        if (!WriteFile(log, line, static_cast<DWORD>(length), &written, nullptr) ||
            written != static_cast<DWORD>(length)) {
            std::printf("write %d failed: error %lu\n", number, GetLastError());
            return 2;
        }
        if (!keep) {
            CloseHandle(log);
        }
        if (number == 1 && !create_marker(ready)) {
            return 2;
        }
        Sleep(static_cast<DWORD>(milliseconds));
    }
    if (keep) {
        CloseHandle(log);
    }
    std::printf("%d", count);
    return 0;
}

int hold(const char* path, const char* ready, const char* release) {
    const HANDLE log = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE) {
        std::printf("cannot open %s: error %lu\n", path, GetLastError());
        return 2;
    }
    if (!create_marker(ready)) {
        return 2;
    }
    for (int waited = 0; waited < 60000 && !exists(release); waited += 20) {
        Sleep(20);
    }
    CloseHandle(log);
    return 0;
}

int print_attributes(const char* path) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return 2;
    }
    for (const AttributeLetter& entry : attribute_letters) {
        if ((attributes & entry.attribute) != 0) {
            std::putchar(entry.letter);
        }
    }
    return 0;
}

int set_attributes(const char* path, const char* letters) {
    DWORD attributes = 0;
    for (const AttributeLetter& entry : attribute_letters) {
        if (std::strchr(letters, entry.letter) != nullptr) {
            attributes |= entry.attribute;
        }
    }
    return SetFileAttributesA(path, attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        return hold(argv[2], argv[3], argv[4]);
    }
    if (argc == 6 && std::strcmp(argv[1], "append") == 0) {
        return append(argv[2], argv[3], argv[4], argv[5]);
    }
    if (argc == 8 && std::strcmp(argv[1], "numbered") == 0 &&
        (std::strcmp(argv[7], "keep") == 0 || std::strcmp(argv[7], "reopen") == 0)) {
        return numbered(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                        std::strcmp(argv[7], "keep") == 0);
    }
    if (argc == 3 && std::strcmp(argv[1], "attributes") == 0) {
        return print_attributes(argv[2]);
    }
    if (argc == 4 && std::strcmp(argv[1], "set-attributes") == 0) {
        return set_attributes(argv[2], argv[3]);
    }
    std::fputs("usage: wine_probe hold|append|numbered|attributes|set-attributes ...\n", stderr);
    return 2;
}
