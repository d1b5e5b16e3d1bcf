// The memory and string functions that the program and the compiler call, for the freestanding
// DOS build. Plain loops: the compiler is told it has no library, so it does not turn them back
// into calls to themselves.
#include <cstring>

extern "C" {

void* memcpy(void* destination, const void* source, std::size_t size) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    while (size-- > 0) {
        *to++ = *from++;
    }
    return destination;
}

void* memmove(void* destination, const void* source, std::size_t size) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    const unsigned char* from = static_cast<const unsigned char*>(source);
    if (to <= from) {
        while (size-- > 0) {
            *to++ = *from++;
        }
    } else {
        // The regions may overlap with the destination above: copy from the end down.
        while (size-- > 0) {
            to[size] = from[size];
        }
    }
    return destination;
}

void* memset(void* destination, int value, std::size_t size) {
    unsigned char* to = static_cast<unsigned char*>(destination);
    while (size-- > 0) {
        *to++ = static_cast<unsigned char>(value);
    }
    return destination;
}

void* memchr(const void* bytes, int value, std::size_t size) {
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    const unsigned char wanted = static_cast<unsigned char>(value);
    for (; size > 0; --size, ++at) {
        if (*at == wanted) {
            return const_cast<unsigned char*>(at);
        }
    }
    return nullptr;
}

int memcmp(const void* left, const void* right, std::size_t size) {
    const unsigned char* a = static_cast<const unsigned char*>(left);
    const unsigned char* b = static_cast<const unsigned char*>(right);
    for (; size > 0; --size, ++a, ++b) {
        if (*a != *b) {
            return *a < *b ? -1 : 1;
        }
    }
    return 0;
}

std::size_t strlen(const char* text) {
    std::size_t length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

int strncmp(const char* left, const char* right, std::size_t size) {
    for (; size > 0; --size, ++left, ++right) {
        const unsigned char a = static_cast<unsigned char>(*left);
        const unsigned char b = static_cast<unsigned char>(*right);
        if (a != b) {
            return a < b ? -1 : 1;
        }
        if (a == '\0') {
            return 0;
        }
    }
    return 0;
}

int strcmp(const char* left, const char* right) {
    return strncmp(left, right, static_cast<std::size_t>(-1));
}

}  // extern "C"
