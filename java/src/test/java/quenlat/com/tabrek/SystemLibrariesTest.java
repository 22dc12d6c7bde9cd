package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Collections;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.local.LocalQueues;

/**
 * The jar's natives beside the system's own SQLite and C++ runtime in one
 * JVM, as a program with a JDBC driver or another native library has them:
 * libmqrt.so carries its own of both, kept local, so loading the system's
 * first changes nothing for it.
 */
class SystemLibrariesTest {

    private static final Path SYSTEM_LIBRARIES = Paths.get("/usr/lib/x86_64-linux-gnu");

    @TempDir
    Path store;

    @Test
    void theJarsNativesWorkBesideTheSystemsSqliteAndCxxRuntime() throws IOException {
        Path sqlite = SYSTEM_LIBRARIES.resolve("libsqlite3.so.0").toRealPath();
        Path cxx = SYSTEM_LIBRARIES.resolve("libstdc++.so.6").toRealPath();
        String queue = new LocalQueues(store).create("private$\\beside");

        Child child = Child.runWith(store, "", Collections.<String>emptyList(),
                Collections.singletonMap("MQLOCAL_STORE", store.toString()),
                "preload " + sqlite, "preload " + cxx, "load",
                "mapped " + sqlite.getFileName(), "mapped libmqrt.so",
                Child.send("beside the system's", queue), Child.recv4(queue, 1, 0, 5000));

        Path directory;
        try (Stream<Path> sets = Files.list(Child.nativeCache(store))) {
            directory = sets.filter(Files::isDirectory).findFirst().orElseThrow(AssertionError::new);
        }
        assertAll(
                () -> assertEquals("loaded", child.lines.get(2)),
                () -> assertEquals("mapped " + ReceiverDriver.encode(sqlite.toString()), child.lines.get(3),
                        "the system's SQLite was not loaded first"),
                () -> assertEquals("mapped " + ReceiverDriver.encode(directory.resolve("libmqrt.so").toString()),
                        child.lines.get(4), "libmqrt.so is not the jar's"),
                () -> assertEquals("beside the system's", child.result(6).string()));
    }
}
