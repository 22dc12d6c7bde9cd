// The C side of the Java pair benchmark: the four runtime calls of one
// 4,000-byte send-and-receive pair, made straight from C++ against libmqrt.
//
// Usage: bench_java_pair_c FORMAT_NAME. Each line "N" read from stdin runs N
// pairs on that queue and answers with one line, the elapsed nanoseconds; the
// Java benchmark drives it so that the rounds of both sides alternate. A line
// "N fresh" receives each body instead into a fresh zero-filled heap block
// of 1,000,000 bytes, as the library does, to show what that buffer costs.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "../bare_calls.h"

namespace {

constexpr uint32_t kBodySize = 4000;
constexpr uint32_t kFreshBufferSize = 1000000;

// The receive into a fresh zero-filled block, given back after the receive.
bool receiveOneFresh(const char16_t* formatName) {
    void* block = std::calloc(1, kFreshBufferSize);
    if (block == nullptr) return false;
    const bool received =
        bench::bareReceive(formatName, static_cast<uint8_t*>(block), kFreshBufferSize, kBodySize);
    std::free(block);
    return received;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FORMAT_NAME\n", argv[0]);
        return 2;
    }
    const std::u16string formatName = bench::widen(argv[1]);
    uint8_t outgoing[kBodySize];
    std::memset(outgoing, 'x', sizeof outgoing);
    uint8_t incoming[kBodySize];

    std::string line;
    while (std::getline(std::cin, line)) {
        const long pairs = std::stol(line);
        const bool fresh = line.find("fresh") != std::string::npos;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < pairs; ++i) {
            const bool received =
                bench::bareSend(formatName.c_str(), outgoing, kBodySize) &&
                (fresh ? receiveOneFresh(formatName.c_str())
                       : bench::bareReceive(formatName.c_str(), incoming, kBodySize, kBodySize));
            if (!received) {
                std::fprintf(stderr, "pair %ld failed on %s\n", i, argv[1]);
                return 1;
            }
        }
        const auto elapsed = std::chrono::steady_clock::now() - start;
        std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()
                  << std::endl;
    }
    return 0;
}
