/*
 * Trace lines, the only account the library gives of what happened in a
 * call: the set of texts an entry point prints (TraceProfile) and the
 * printing of one line.
 */
#ifndef TAMBRO_QUEUE_TRACE_H
#define TAMBRO_QUEUE_TRACE_H

namespace tambro {

/* The fixed trace texts of one entry point, one per event. A null text means
 * that the entry point is silent for that event. A text carries its own line
 * end where it has one. */
struct TraceProfile {
    const char* welcome;
    const char* noMemory;
    const char* opening;
    const char* openFailed;
    const char* unicodeBody;
    const char* asciiBody;
    const char* sendFailed;
    const char* caught;
};

/* Writes `text` unchanged to standard output and flushes it at once, so that
 * the line appears in order with the JVM's own output, is whole under
 * concurrent calls (stdio locks the stream for each call) and survives a
 * crash. A null text prints nothing. */
void printTraceLine(const char* text) noexcept;

/* Writes `first` and then `second` as printTraceLine writes one line (a null
 * text prints nothing), with one flush after both: two lines that follow each
 * other with nothing done between them go out in one write where standard
 * output is buffered. Each line is still whole under concurrent calls. */
void printTraceLines(const char* first, const char* second) noexcept;

}  // namespace tambro

#endif  // TAMBRO_QUEUE_TRACE_H
