/*
 * Joins a computer name and a queue path into one zero-terminated direct format name on the heap,
 * which the caller owns and hands back to freeFormatName.
 */
#include "queue/format_name.h"

#include <string.h>

#include "platform/memory.h"

namespace tambro {

namespace {

constexpr MQWCHAR DIRECT_OS_PREFIX[] = u"DIRECT=OS:";

/* Length in UTF-16 units before the terminator. */
size_t utf16Length(const MQWCHAR* text) {
    size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

/* Appends `text` at `*position`, never writing at or beyond `limit`. */
void appendBounded(MQWCHAR* buffer, size_t* position, size_t limit, const MQWCHAR* text) {
    // The position carries over from call to call, so successive pieces join up; text past the
    // limit is dropped silently.
    for (size_t i = 0; text[i] != 0 && *position < limit; ++i) buffer[(*position)++] = text[i];
}

}  // namespace

// Both strings must be non-null and zero-terminated, since they are measured before anything is
// allocated.
MQWCHAR* buildDirectFormatName(const MQWCHAR* computerName, const MQWCHAR* queuePath,
                               const TraceProfile& profile) noexcept {
    /* The prefix, the backslash and the terminator: 10 + 1 + 1 units. */
    const size_t capacity = utf16Length(computerName) + utf16Length(queuePath) + 12;
    MQWCHAR* name = static_cast<MQWCHAR*>(platform::allocateHeap(capacity * sizeof(MQWCHAR)));
    if (name == nullptr) {
        printTraceLine(profile.noMemory);
        return nullptr;
    }
    memset(name, 0, capacity * sizeof(MQWCHAR));

    // Keeps the last unit for the terminator: "PC1" and "private$\q" give capacity 3 + 10 + 12 =
    // 25, and the text fills exactly 24.
    const size_t limit = capacity - 1;
    size_t position = 0;
    appendBounded(name, &position, limit, DIRECT_OS_PREFIX);
    appendBounded(name, &position, limit, computerName);
    appendBounded(name, &position, limit, u"\\");
    appendBounded(name, &position, limit, queuePath);
    name[capacity - 1] = 0;
    return name;
}

void freeFormatName(MQWCHAR* formatName) noexcept {
    platform::releaseHeap(formatName);
}

}  // namespace tambro
