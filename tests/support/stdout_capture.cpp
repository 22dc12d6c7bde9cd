/*
 * Points descriptor 1 at a temporary file while capturing, then restores it and reads the file
 * back; a savedDescriptor_ of -1 tells the destructor that finish has run.
 */
#include "stdout_capture.h"

#include <stdexcept>

#ifdef _WIN32
#include <io.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace testsupport {

StdoutCapture::StdoutCapture() {
    // Text buffered earlier must go out first, or it would be captured.
    std::fflush(stdout);
    file_ = std::tmpfile();
    if (file_ == nullptr) throw std::runtime_error("no temporary file for standard output");
    savedDescriptor_ = dup(1);
    if (savedDescriptor_ < 0 || dup2(fileno(file_), 1) < 0)
        throw std::runtime_error("cannot redirect standard output");
}

StdoutCapture::~StdoutCapture() {
    if (savedDescriptor_ >= 0) finish();
}

std::string StdoutCapture::finish() {
    // Text still in the stdio buffer must reach the temporary file before descriptor 1 is switched
    // back, or it would go to the real output.
    std::fflush(stdout);
    dup2(savedDescriptor_, 1);
    close(savedDescriptor_);
    savedDescriptor_ = -1;

    std::string captured;
    std::rewind(file_);
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file_)) > 0) captured.append(chunk, got);
    std::fclose(file_);
    file_ = nullptr;
    return captured;
}

}  // namespace testsupport
