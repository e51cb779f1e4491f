#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/records.hpp"

const char* program_name = nullptr;

// A format that ends in a colon asks for the system error text, taken as
// errno stood when warn or fatal was called.
void print_diagnostic(const char* format, va_list args) {
    int saved_errno = errno;
    if (program_name != nullptr) fprintf(stderr, "%s: ", program_name);
    vfprintf(stderr, format, args);
    size_t length = strlen(format);
    if (length > 0 && format[length - 1] == ':')
        fprintf(stderr, " %s\n", strerror(saved_errno));
    else
        fputc('\n', stderr);
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_diagnostic(format, args);
    va_end(args);
}

void fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    print_diagnostic(format, args);
    va_end(args);
    exit(1);
}
