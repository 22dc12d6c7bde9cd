/*
 * The one table format every benchmark prints and scripts/report collects:
 *   | what | measured | ratio | target | result |
 * where the result is "met", "NOT met", or "info" for a figure shown without
 * a target.
 */
#ifndef TAMBRO_BENCH_TABLE_H
#define TAMBRO_BENCH_TABLE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

/* A row's result: -1 for information, else whether its target is met. */
inline const char* verdictText(int met) {
    return met < 0 ? "info" : met ? "met" : "NOT met";
}

/* One row with the ratio as given (text, so that a row may show "-"). */
inline void printRowText(FILE* out, const std::string& what, const std::string& measured,
                         const std::string& ratio, const std::string& target, int met) {
    std::fprintf(out, "| %-58s | %-36s | %7s | %-8s | %s |\n", what.c_str(), measured.c_str(),
                 ratio.c_str(), target.c_str(), verdictText(met));
}

/* One row with a numeric ratio, shown to two decimals; "-" for a ratio
 * without a base (infinite or not a number). */
inline void printRow(FILE* out, const std::string& what, const std::string& measured, double ratio,
                     const std::string& target, int met) {
    char text[32] = "-";
    if (std::isfinite(ratio)) std::snprintf(text, sizeof text, "%.2f", ratio);
    printRowText(out, what, measured, text, target, met);
}

/* The median of `v`, the mean of the middle two for an even count; `v`
 * must not be empty. */
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The header line of the table. */
inline void printHeader(FILE* out) {
    std::fprintf(out, "| %-58s | %-36s | %7s | %-8s | %s |\n", "benchmark target", "measured",
                 "ratio", "target", "result");
}

/* With TAMBRO_BENCH_RESULTS naming a file, appends one line to it for
 * bench/run-ab: the row's name, its rate (per second, higher is better) and
 * the largest journal seen in bytes (0 when not sampled), tab-separated. */
inline void appendResult(const std::string& what, double rate, double journal_bytes) {
    const char* path = std::getenv("TAMBRO_BENCH_RESULTS");
    if (path == nullptr || *path == '\0') return;
    if (FILE* f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\t%.1f\t%.0f\n", what.c_str(), rate, journal_bytes);
        std::fclose(f);
    }
}

}  // namespace bench

#endif  // TAMBRO_BENCH_TABLE_H
