// Store files made and damaged by hand, and read back without the runtime,
// for the tests of what the store accepts and how it fails.
#ifndef MQLOCAL_TESTS_STORE_FIXTURE_H
#define MQLOCAL_TESTS_STORE_FIXTURE_H

#include <stdint.h>

#include <string>

namespace mqlocal_test {

// The schema the earliest release wrote (schema version 1, no application
// id), as it wrote it.
extern const char* const kEarliestReleaseSchema;

// Makes the database `path` (mode 0600) by running `sql` on it.
void MakeDatabase(const std::string& path, const std::string& sql);

// Runs `sql` on the existing database `path` and returns the first column of
// its first row as an integer (0 when it returns none).
int64_t QueryDatabase(const std::string& path, const std::string& sql);

// Writes `byte` over the whole of page `page` (1-based) of the database,
// after moving every committed page into the database file itself.
void OverwritePage(const std::string& path, int64_t page, uint8_t byte);

// The root page of a table or index of the database.
int64_t RootPage(const std::string& path, const std::string& name);

// The whole contents of a file; empty when it cannot be read.
std::string FileBytes(const std::string& path);

}  // namespace mqlocal_test

#endif  // MQLOCAL_TESTS_STORE_FIXTURE_H
