package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Arrays;
import java.util.List;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quenlat.com.tabrek.local.LocalQueueException;
import quenlat.com.tabrek.local.LocalQueues;
import quenlat.com.tabrek.local.LocalQueues.Delivery;
import quenlat.com.tabrek.local.LocalQueues.Message;

/** The public queue API over mqlocal, each test on a store of its own. */
class LocalQueuesTest {

    @TempDir
    Path store;

    static Stream<Arguments> messages() {
        byte[] everyByte = new byte[256];
        for (int i = 0; i < everyByte.length; i++) {
            everyByte[i] = (byte) i;
        }
        return Stream.of(
                Arguments.of("text, defaults", Message.text("hello")),
                Arguments.of("every byte value", Message.of(everyByte).withPriority(0)),
                Arguments.of("empty body, highest priority, recoverable",
                        Message.of(new byte[0]).withPriority(7).withDelivery(Delivery.RECOVERABLE)),
                Arguments.of("a label beyond ASCII", Message.text("x").withLabel("Grüße ✓ 😀")),
                // A label whose lines look like the receive's own fields must come back whole.
                Arguments.of("a label of several lines",
                        Message.text("y").withLabel("first\nsize: 99\npriority: 1\ndelivery: express\nbody:")),
                Arguments.of("a body of line ends", Message.of(new byte[] {'\n', 'b', 'o', 'd', 'y', ':', '\n'})
                        .withLabel("l").withPriority(5).withDelivery(Delivery.RECOVERABLE)));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("messages")
    void aMessageIsPeekedAndReceivedWithEveryPropertyItWasSentWith(String name, Message sent) {
        LocalQueues queues = new LocalQueues(store);
        String queue = queues.create("private$\\props");
        queues.send(queue, sent);

        Message peeked = queues.peek(queue, 0);
        assertEquals(1, queues.count(queue), "a peek leaves the message");
        Message received = queues.receive(queue, 0);

        for (Message message : Arrays.asList(peeked, received)) {
            assertNotNull(message);
            assertAll(
                    () -> assertEquals(Hex.of(sent.body()), Hex.of(message.body())),
                    () -> assertEquals(sent.label(), message.label()),
                    () -> assertEquals(sent.priority(), message.priority()),
                    () -> assertEquals(sent.delivery(), message.delivery()));
        }
        assertEquals(0, queues.count(queue));
    }

    @Test
    void queuesAreCreatedListedCountedPurgedAndDeletedByPathOrFormatName() {
        LocalQueues queues = new LocalQueues(store);
        String formatName = queues.create("private$\\Orders");
        assertEquals("DIRECT=OS:.\\private$\\Orders", formatName);
        assertEquals(formatName, queues.create(formatName), "a second create keeps the queue");
        queues.create("private$\\other");
        for (int i = 0; i < 3; i++) {
            queues.send("private$\\orders", Message.text("order " + i));
        }

        List<String> listed = queues.list().stream()
                .map(q -> q.path() + " " + q.messages() + " " + q.bytes()).collect(Collectors.toList());
        assertEquals(Arrays.asList("private$\\Orders 3 21", "private$\\other 0 0"), listed);
        assertEquals(3, queues.count("DIRECT=OS:.\\PRIVATE$\\orders"), "names compare without regard to case");
        assertEquals("order 0", queues.receive(formatName, 0).text(), "the first sent is the first received");
        assertEquals(2, queues.purge(formatName));
        assertEquals(0, queues.count("private$\\orders"));
        assertNull(queues.receive(formatName, 0));

        queues.delete(formatName);
        LocalQueueException gone = assertThrows(LocalQueueException.class, () -> queues.count(formatName));
        assertEquals("MQ_ERROR_QUEUE_NOT_FOUND", gone.status());
        assertEquals(1, queues.list().size());
    }

    @Test
    void aPathOfNumbersAndALabelOfLinesAreListedAndCountedAsTheyAre() {
        LocalQueues queues = new LocalQueues(store);
        // Read as padded columns, this path is a queue "private$\a" of 5 messages and 6 bytes.
        String numbers = queues.create("private$\\a 5 6");
        queues.send(numbers, Message.text("abc"));
        String label = "two\nlines\tand a \\";
        ProcessBuilder create = new ProcessBuilder(Build.mqlocal(), "create", "private$\\labelled", "--label", label);
        create.environment().put("MQLOCAL_STORE", store.toString());
        Child.Output created = Child.Output.of(create);
        assertEquals(0, created.exitCode, created.stderr);

        List<String> listed = queues.list().stream()
                .map(q -> q.path() + "|" + q.messages() + "|" + q.bytes() + "|" + q.label()).collect(Collectors.toList());

        assertEquals(Arrays.asList("private$\\a 5 6|1|3|", "private$\\labelled|0|0|" + label), listed);
        assertEquals(1, queues.count("private$\\a 5 6"));
        assertEquals(0, queues.count("private$\\labelled"));
    }

    @Test
    void aReceiveWaitsItsTimeOutForAMessageAndThenGivesNull() {
        LocalQueues queues = new LocalQueues(store);
        String queue = queues.create("private$\\empty");

        long start = System.nanoTime();
        assertNull(queues.receive(queue, 700));
        long waitedMs = (System.nanoTime() - start) / 1_000_000;
        assertTrue(waitedMs >= 680, "returned after " + waitedMs + " ms");
        assertNull(queues.peek(queue, 0));
    }

    /** A failure of mqlocal: the call, the status it names, words of mqlocal's message. */
    static Stream<Arguments> failures() {
        return Stream.of(
                Arguments.of("delete a missing queue", (Call) q -> q.delete("private$\\missing"),
                        "MQ_ERROR_QUEUE_NOT_FOUND", "mqlocal delete: queue private$\\missing"),
                Arguments.of("send to a missing queue", (Call) q -> q.send("private$\\missing", Message.text("x")),
                        "MQ_ERROR_QUEUE_NOT_FOUND", "mqlocal send: opening DIRECT=OS:.\\private$\\missing"),
                Arguments.of("receive from another computer", (Call) q -> q.receive("DIRECT=OS:elsewhere\\q", 0),
                        "MQ_ERROR_REMOTE_MACHINE_NOT_AVAILABLE", "another computer"),
                Arguments.of("a malformed path", (Call) q -> q.create("private$\\a;b"),
                        "MQ_ERROR_ILLEGAL_QUEUE_PATHNAME", "no ';'"),
                Arguments.of("a label too long", (Call) q -> q.send("private$\\there",
                        Message.text("x").withLabel(String.join("", java.util.Collections.nCopies(250, "l")))),
                        "MQ_ERROR_LABEL_TOO_LONG", "249 UTF-16 units"),
                Arguments.of("a body beyond 4 MB", (Call) q -> q.send("private$\\there", Message.of(new byte[5 << 20])),
                        "MQ_ERROR_INSUFFICIENT_RESOURCES", "too large"));
    }

    interface Call {
        void on(LocalQueues queues);
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("failures")
    void aFailureCarriesTheStatusAndMqlocalsMessage(String name, Call call, String status, String words) {
        LocalQueues queues = new LocalQueues(store);
        queues.create("private$\\there");

        LocalQueueException e = assertThrows(LocalQueueException.class, () -> call.on(queues));

        assertEquals(status, e.status(), e.getMessage());
        assertEquals(1, e.exitCode());
        assertTrue(e.getMessage().contains(words), e.getMessage());
        assertTrue(e.getMessage().contains(status + " (0x"), e.getMessage());
        assertEquals(0, queues.count("private$\\there"), "nothing was sent");
    }

    @Test
    void aStoreThatCannotBeUsedIsExplainedInTheStoresWords() throws IOException {
        Path open = Files.createDirectory(store.resolve("open"),
                PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
        Files.setPosixFilePermissions(open, PosixFilePermissions.fromString("rwxrwxrwx"));

        LocalQueueException e = assertThrows(LocalQueueException.class, () -> new LocalQueues(open).list());

        assertEquals("MQ_ERROR_SERVICE_NOT_AVAILABLE", e.status(), e.getMessage());
        assertTrue(e.getMessage().contains(open.toString()), e.getMessage());
    }

    @Test
    void argumentsMqlocalWouldMisreadAreRefusedBeforeItRuns() {
        LocalQueues queues = new LocalQueues(store);
        Executable[] calls = {
                () -> queues.create("--help"),
                () -> queues.receive("private$\\q", -2),
                () -> queues.peek("private$\\q", 0x1_0000_0000L),
                () -> Message.text("x").withPriority(8),
                () -> Message.text("x").withPriority(-1),
                () -> Message.text("x").withLabel("a\u0000b"),
        };
        for (Executable call : calls) {
            assertThrows(IllegalArgumentException.class, call);
        }
        assertEquals(0, queues.list().size(), "nothing reached the store");
    }

    /** Makes a LocalQueues and prints what came of it, for a JVM that says it is on another platform. */
    public static final class OtherPlatform {
        public static void main(String[] args) {
            try {
                new LocalQueues();
                System.out.println("made");
            } catch (RuntimeException e) {
                System.out.println(e.getClass().getName() + ": " + e.getMessage());
            }
        }
    }

    @Test
    void aPlatformWithoutTheLocalRuntimeGetsOneClearException() {
        for (String[] platform : new String[][] {{"Windows 10", "amd64"}, {"Linux", "aarch64"}, {"Mac OS X", "x86_64"}}) {
            ProcessBuilder builder = new ProcessBuilder(Build.javaExecutable(), "-Dos.name=" + platform[0],
                    "-Dos.arch=" + platform[1], "-Dtambro.mqlocal=" + Build.mqlocal(),
                    "-cp", Build.testClassPath(), OtherPlatform.class.getName());
            Child.Output out = Child.Output.of(builder);

            assertEquals(0, out.exitCode, out.stderr);
            assertTrue(out.stdout.startsWith(UnsupportedOperationException.class.getName() + ": "), out.stdout);
            assertTrue(out.stdout.contains(platform[0]), out.stdout);
        }
    }
}
