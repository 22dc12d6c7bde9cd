/*
 * The cost of one receive through the library against the bare runtime.
 *
 * "library": Java_..._receiveMessage__Ljava_lang_String_2 with a real JNIEnv
 * (a JVM embedded through the invocation API) on a queue holding one 16-byte
 * message: open, receive into its fresh buffer, close, the Java string.
 * "bare": the same open, five-property receive and close made straight from
 * C++ on libmqrt, into buffers allocated once.
 * "zeroed block": only the library's fresh zero-filled receive buffer, taken
 * from the system, its first page written, and given back, outside any
 * receive; shown beside the two because it is the largest part of what the
 * library adds. Inside a receive it costs more: the 1 MB it zeroes is left in
 * the cache as dirty lines, which the receive's own data must push out.
 * "fresh block receive": the bare receive into such a block taken and given
 * back around it, for information: what the library adds beyond it is its
 * own (the Java strings, the trace lines, the conversion).
 * "after 1 MB zeroed": the bare receive right after 1 MB of another block
 * was zeroed outside the timed part, for information: the zeroing's cost to
 * the receive that follows it, which no library that zeroes its buffer
 * escapes.
 *
 * The store is warmed first (pairs on both queues, and each filled and
 * drained), as a store in use is: on a fresh one the bare receive is
 * several times slower and the ratios flatter the library. Each iteration
 * first sends one message to the queue, outside the timed part, then times
 * the receive alone. Rounds of the three alternate so that all see the same
 * machine. The target: the library's receive against the bare receive plus
 * the zeroed block, the one cost the library must add to every receive.
 * The library's trace lines go to /dev/null; the table goes to the original
 * standard output.
 *
 * Usage: library_receive_bench BARE_FORMAT_NAME LIBRARY_FORMAT_NAME
 *        [ROUNDS ITERATIONS_PER_ROUND]
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "jni/entry_points.h"
#include "mqrt/mqrt.h"
#include "platform/memory.h"
#include "../bare_calls.h"
#include "../embedded_jvm.h"
#include "../table.h"

namespace {

constexpr double TARGET_RATIO = 1.1;
constexpr int WARM_UP_PAIRS = 2000;
constexpr int WARM_UP_DEPTH = 2000;
constexpr uint32_t BUFFER_SIZE = 1000000;
uint8_t MESSAGE[16] = {'s', 'i', 'x', 't', 'e', 'e', 'n', ' ',
                       'b', 'y', 't', 'e', 's', '.', '.', '!'};

std::u16string bareQueue, libraryQueue;
JNIEnv* env = nullptr;
jstring libraryQueueString = nullptr;
uint8_t* bareBody = nullptr;

void fail(const char* what) {
    std::fprintf(stderr, "library_receive_bench: %s\n", what);
    std::exit(2);
}

void sendOne(const std::u16string& queue) {
    if (!bench::bareSend(queue.c_str(), MESSAGE, sizeof MESSAGE)) fail("cannot send");
}

/* The runtime calls of one receive, with the library's five properties. */
bool bareReceive() {
    return bench::bareReceive(bareQueue.c_str(), bareBody, BUFFER_SIZE, sizeof MESSAGE);
}

/* The bare receive into a fresh zero-filled block, taken and given back
 * around it as the library does: the receive and the buffer together, with
 * nothing else of the library's. */
bool bareReceiveIntoFreshBlock() {
    uint8_t* block = static_cast<uint8_t*>(platform::allocateZeroedBlock(BUFFER_SIZE + 1));
    if (block == nullptr) return false;
    const bool ok = bench::bareReceive(bareQueue.c_str(), block, BUFFER_SIZE, sizeof MESSAGE);
    platform::releaseZeroedBlock(block, BUFFER_SIZE + 1);
    return ok;
}

/* 1 MB zeroed outside the timed part, before the bare receive. */
uint8_t* spareBlock = nullptr;
void zeroSpareBlock() {
    std::memset(spareBlock, 0, BUFFER_SIZE + 1);
    benchmark::DoNotOptimize(spareBlock);
}

bool libraryReceive() {
    jstring body = Java_quenlat_com_tabrek_MsmqJniReceiver_receiveMessage__Ljava_lang_String_2(
        env, nullptr, libraryQueueString);
    if (body == nullptr) return false;
    const bool whole = env->GetStringLength(body) == static_cast<jsize>(sizeof MESSAGE);
    env->DeleteLocalRef(body);
    return whole;
}

/* Brings the store to the state of one in use: pairs on the queue, then the
 * queue filled and drained. */
void warmUp(const std::u16string& queue) {
    for (int i = 0; i < WARM_UP_PAIRS; ++i) {
        sendOne(queue);
        if (!bench::bareReceive(queue.c_str(), bareBody, BUFFER_SIZE, sizeof MESSAGE))
            fail("warm-up receive");
    }
    for (int i = 0; i < WARM_UP_DEPTH; ++i) sendOne(queue);
    for (int i = 0; i < WARM_UP_DEPTH; ++i) {
        if (!bench::bareReceive(queue.c_str(), bareBody, BUFFER_SIZE, sizeof MESSAGE))
            fail("warm-up receive");
    }
}

/* What the library pays for its fresh buffer when a small body is written. */
void zeroedBlock(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        uint8_t* block = static_cast<uint8_t*>(platform::allocateZeroedBlock(BUFFER_SIZE + 1));
        if (block == nullptr) {
            state.SkipWithError("no zeroed block");
            break;
        }
        std::memcpy(block, MESSAGE, sizeof MESSAGE);
        benchmark::DoNotOptimize(block);
        platform::releaseZeroedBlock(block, BUFFER_SIZE + 1);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

void nothingFirst() {}

/* Each iteration sends one message and runs `first`, untimed, then times
 * `receive`. */
template <bool (*receive)(), const std::u16string* queue, void (*first)() = nothingFirst>
void timedReceives(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        sendOne(*queue);
        first();
        const Clock::time_point start = Clock::now();
        const bool ok = receive();
        const Clock::time_point end = Clock::now();
        if (!ok) {
            state.SkipWithError("the receive did not return the message");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

/* Keeps every run's time per iteration, by benchmark. */
class CollectingReporter : public benchmark::BenchmarkReporter {
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) failed = true;
            const std::string name = run.benchmark_name();
            double perIteration = run.GetAdjustedRealTime();
            if (name.rfind("bare", 0) == 0)
                bare.push_back(perIteration);
            else if (name.rfind("library", 0) == 0)
                library.push_back(perIteration);
            else if (name.rfind("zeroed", 0) == 0)
                zeroed.push_back(perIteration);
            else if (name.rfind("fresh", 0) == 0)
                fresh.push_back(perIteration);
            else if (name.rfind("after", 0) == 0)
                afterZeroing.push_back(perIteration);
        }
    }
    std::vector<double> bare, library, zeroed, fresh, afterZeroing;
    bool failed = false;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s BARE_FORMAT_NAME LIBRARY_FORMAT_NAME [ROUNDS ITERATIONS]\n",
                     argv[0]);
        return 2;
    }
    bareQueue = bench::widen(argv[1]);
    libraryQueue = bench::widen(argv[2]);
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 15;
    const int iterations = argc > 4 ? std::atoi(argv[4]) : 500;
    if (rounds < 1 || iterations < 1) fail("rounds and iterations must be positive");

    /* The library's trace lines go to /dev/null, the table to the real output. */
    std::fflush(stdout);
    const int tableFd = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    if (tableFd < 0 || devNull < 0 || dup2(devNull, 1) < 0) fail("cannot redirect standard output");
    close(devNull);
    FILE* table = fdopen(tableFd, "w");

    env = bench::startEmbeddedJvm();
    if (env == nullptr) fail("cannot start a JVM");
    libraryQueueString = env->NewString(reinterpret_cast<const jchar*>(libraryQueue.c_str()),
                                        static_cast<jsize>(libraryQueue.size()));
    bareBody = static_cast<uint8_t*>(std::calloc(BUFFER_SIZE, 1));
    spareBlock = static_cast<uint8_t*>(std::calloc(BUFFER_SIZE + 1, 1));
    warmUp(bareQueue);
    warmUp(libraryQueue);

    /* A warm-up round of each, then the measured rounds, alternating. */
    for (int round = 0; round <= rounds; ++round) {
        const std::string suffix = round == 0 ? "/warmup" : "/round:" + std::to_string(round);
        benchmark::RegisterBenchmark(("bare" + suffix).c_str(),
                                     timedReceives<bareReceive, &bareQueue>)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("library" + suffix).c_str(),
                                     timedReceives<libraryReceive, &libraryQueue>)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("zeroed block" + suffix).c_str(), zeroedBlock)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("fresh block receive" + suffix).c_str(),
                                     timedReceives<bareReceiveIntoFreshBlock, &bareQueue>)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark(("after 1 MB zeroed" + suffix).c_str(),
                                     timedReceives<bareReceive, &bareQueue, zeroSpareBlock>)
            ->UseManualTime()
            ->Iterations(iterations)
            ->Unit(benchmark::kMicrosecond);
    }
    int benchArgc = 1;
    benchmark::Initialize(&benchArgc, argv);
    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    if (reporter.failed || reporter.bare.size() < 2 || reporter.library.size() < 2 ||
        reporter.zeroed.size() < 2 || reporter.fresh.size() < 2 ||
        reporter.afterZeroing.size() < 2) {
        std::fprintf(table, "library_receive_bench: a benchmark failed\n");
        return 2;
    }
    /* Drop the warm-up round of each. */
    reporter.bare.erase(reporter.bare.begin());
    reporter.library.erase(reporter.library.begin());
    reporter.zeroed.erase(reporter.zeroed.begin());
    reporter.fresh.erase(reporter.fresh.begin());
    reporter.afterZeroing.erase(reporter.afterZeroing.begin());
    const double bare = median(reporter.bare);
    const double library = median(reporter.library);
    const double zeroed = median(reporter.zeroed);
    const double fresh = median(reporter.fresh);
    const double afterZeroing = median(reporter.afterZeroing);
    const double ratio = library / (bare + zeroed);
    const bool met = ratio <= TARGET_RATIO;
    std::fprintf(table,
                 "\nreceive of a 16-byte message on a warmed store, %d rounds x %d receives, "
                 "medians per receive\n",
                 rounds, iterations);
    std::fprintf(table, "%-34s %12s\n", "", "us/receive");
    std::fprintf(table, "%-34s %12.2f\n", "bare runtime (open+receive+close)", bare);
    std::fprintf(table, "%-34s %12.2f\n", "library receiveMessage(String)", library);
    std::fprintf(table, "%-34s %12.2f  (%.3f of bare)\n", "fresh zeroed 1,000,001-byte block",
                 zeroed, zeroed / bare);
    std::fprintf(table, "%-34s %12.2f\n", "bare receive into a fresh block", fresh);
    std::fprintf(table, "%-34s %12.2f\n", "bare receive after 1 MB zeroed", afterZeroing);
    bench::printHeader(table);
    char measured[96];
    std::snprintf(measured, sizeof measured, "%.2f us vs %.2f + %.2f us", library, bare, zeroed);
    bench::printRow(table, "library receive / (bare receive + zeroed block)", measured, ratio,
                    "<= 1.10", met);
    std::snprintf(measured, sizeof measured, "%.2f us vs %.2f us", library, bare);
    bench::printRow(table, "library receive / bare receive", measured, library / bare, "-", -1);
    std::snprintf(measured, sizeof measured, "%.2f us vs %.2f us", library, fresh);
    bench::printRow(table, "library receive / bare receive into a fresh block", measured,
                    library / fresh, "-", -1);
    std::snprintf(measured, sizeof measured, "%.2f us vs %.2f + %.2f us", fresh, bare, zeroed);
    bench::printRow(table, "bare receive into a fresh block / (bare + zeroed block)", measured,
                    fresh / (bare + zeroed), "-", -1);
    std::snprintf(measured, sizeof measured, "%.2f us vs %.2f us", afterZeroing, bare);
    bench::printRow(table, "bare receive after 1 MB zeroed / bare receive", measured,
                    afterZeroing / bare, "-", -1);
    std::fclose(table);
    return met ? 0 : 1;
}
