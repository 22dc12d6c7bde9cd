/*
 * Captures what the process writes to its standard output, at the level of
 * file descriptor 1, so that both stdio and direct writes are caught.
 */
#ifndef TAMBRO_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define TAMBRO_TESTS_SUPPORT_STDOUT_CAPTURE_H

#include <cstdio>
#include <string>

namespace testsupport {

class StdoutCapture {
public:
    /* Starts capturing: standard output goes to a temporary file. */
    StdoutCapture();
    /* Restores standard output if finish() was not called. */
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    /* Stops capturing and returns everything written meanwhile. */
    std::string finish();

private:
    std::FILE* file_ = nullptr;
    int savedDescriptor_ = -1;
};

}  // namespace testsupport

#endif  // TAMBRO_TESTS_SUPPORT_STDOUT_CAPTURE_H
