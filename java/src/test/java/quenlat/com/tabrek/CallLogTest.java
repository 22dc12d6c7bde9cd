package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Collections;
import java.util.HashMap;
import java.util.Map;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quenlat.com.tabrek.local.LocalQueues;
import quenlat.com.tabrek.local.LocalQueues.Message;

/**
 * The local runtime's call log (MQLOCAL_LOG) tells apart what the library's
 * one open-failure line and its silent nulls cover: each cause gets a line
 * of its own with its status, while the library's results and trace lines
 * stay exactly what they are without the log.
 */
class CallLogTest {

    private static final String LINE = "mqlocal\\[[0-9]+\\]: ";
    private static final String HANDLE = "handle 0x[0-9a-f]+";
    private static final String TIME = " in [0-9]+\\.[0-9]{3} ms";

    private Path store;

    @BeforeEach
    void makeStore(@TempDir Path dir) throws IOException {
        store = dir;
        LocalQueues queues = new LocalQueues(store);
        queues.create("private$\\orders");
        // One byte more than the library's receive buffer holds: it stays at the head.
        queues.send(queues.create("private$\\poison"), Message.of(new byte[1_000_001]));
        Path refused = Files.createDirectory(store.resolve("refused"));
        Files.setPosixFilePermissions(refused, PosixFilePermissions.fromString("rwxrwxrwx"));
    }

    static Stream<Arguments> causes() {
        String orders = LocalQueues.formatName("private$\\orders");
        String poison = LocalQueues.formatName("private$\\poison");
        return Stream.of(
                Arguments.of("a bad format name", Child.recv4("DIRECT=nowhere", 1, 0, 0), false,
                        LINE + "MQOpenQueue DIRECT=nowhere access receive share deny-none"
                                + " -> MQ_ERROR_ILLEGAL_FORMATNAME \\(0xC00E001E\\)" + TIME),
                Arguments.of("a missing queue", Child.recv4(LocalQueues.formatName("private$\\missing"), 1, 0, 0), false,
                        LINE + Pattern.quote("MQOpenQueue DIRECT=OS:.\\private$\\missing access receive share deny-none")
                                + " -> MQ_ERROR_QUEUE_NOT_FOUND \\(0xC00E0003\\)" + TIME),
                Arguments.of("a remote computer", Child.send("x", "DIRECT=OS:faraway\\private$\\orders"), false,
                        LINE + Pattern.quote("MQOpenQueue DIRECT=OS:faraway\\private$\\orders access send share deny-none")
                                + " -> MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE \\(0xC00E0069\\)" + TIME),
                Arguments.of("a refused store", Child.recv4(orders, 1, 0, 0), true,
                        LINE + Pattern.quote("MQOpenQueue DIRECT=OS:.\\private$\\orders access receive share deny-none")
                                + " -> MQ_ERROR_SERVICE_NOT_AVAILABLE \\(0xC00E000B\\)" + TIME),
                Arguments.of("a time-out", Child.recv4(orders, 1, 0, 300), false,
                        LINE + "MQReceiveMessage " + HANDLE + Pattern.quote(" (private$\\orders) action receive")
                                + " timeout 300 ms \\(buffer 1000000 bytes\\)"
                                + " -> MQ_ERROR_IO_TIMEOUT \\(0xC00E001B\\)" + TIME),
                Arguments.of("a poison message", Child.recv4(poison, 1, 0, 0), false,
                        LINE + "MQReceiveMessage " + HANDLE + Pattern.quote(" (private$\\poison) action receive")
                                + " timeout 0 ms body 1000001 bytes \\(buffer 1000000 bytes\\)"
                                + " -> MQ_ERROR_BUFFER_OVERFLOW \\(0xC00E001A\\)" + TIME));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("causes")
    void eachCauseHasItsOwnLineAndTheLibrarysOutputStaysTheSame(String cause, String step, boolean refusedStore,
                                                                 String line) {
        Child quiet = run(step, refusedStore, null);
        Child logged = run(step, refusedStore, "1");
        assertAll(
                () -> assertEquals(quiet.lines.get(0).replaceAll(" [0-9]+$", ""),
                        logged.lines.get(0).replaceAll(" [0-9]+$", ""), "the call's result changed"),
                () -> assertEquals(quiet.stdout, logged.stdout, "the trace lines changed"),
                () -> assertFalse(quiet.stderr.contains("mqlocal["), quiet.stderr),
                () -> assertTrue(Pattern.compile("(?m)^" + line + "$").matcher(logged.stderr).find(),
                        "no line " + line + " in:\n" + logged.stderr),
                // Every call the library made has its line: it opens, receives
                // or sends, and closes, whether the open succeeded or not.
                () -> assertEquals(3, countLines(logged.stderr), logged.stderr));
    }

    private Child run(String step, boolean refusedStore, String log) {
        Map<String, String> environment = new HashMap<>();
        environment.put("MQLOCAL_STORE", (refusedStore ? store.resolve("refused") : store).toString());
        if (log != null) {
            environment.put("MQLOCAL_LOG", log);
        }
        return Child.runWith(store, Build.libraryDirectory(), Collections.<String>emptyList(), environment, step);
    }

    private static long countLines(String stderr) {
        return Pattern.compile("(?m)^" + LINE).matcher(stderr).results().count();
    }
}
