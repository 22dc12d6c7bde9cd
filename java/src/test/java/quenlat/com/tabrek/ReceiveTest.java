package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.function.Function;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/** The three receive entry points, end to end on the local runtime. */
class ReceiveTest {

    /** Scratch space; a store of its own for the tests of the default queue. */
    @TempDir
    Path store;

    /** A receive entry point: its step for a format name, its trace lines, the queue it reads (null: its own). */
    static Stream<Arguments> entryPoints() {
        Function<String, String> defaultQueue = formatName -> Child.recv0();
        Function<String, String> named = Child::recv1;
        Function<String, String> withModes = formatName -> Child.recv4(formatName, 1, 0, 10000);
        return Stream.of(
                Arguments.of("receiveMessage()", defaultQueue, Trace.RECEIVE_DEFAULT, Child.DEFAULT_QUEUE),
                Arguments.of("receiveMessage(String)", named, Trace.RECEIVE_NAMED, null),
                Arguments.of("receiveMessage(String, 1, 0, 10000)", withModes, Trace.RECEIVE_NAMED, null));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("entryPoints")
    void receivesUtf16AndEightBitBodiesWithTheirTraceLines(String name, Function<String, String> step,
                                                           Trace.Profile trace, String queue,
                                                           @TestQueue String ownQueue) {
        // The default queue's name is fixed: it is made in a store of the test's own.
        LocalQueues queues = queue == null ? new LocalQueues() : new LocalQueues(store);
        String formatName = queue == null ? ownQueue : queues.create(queue);
        String utf16Text = "Grüße, € and 😀";
        String eightBitText = "déjà vu, 5 €";
        queues.send(formatName, LocalQueues.Message.of(Hex.utf16(utf16Text)));
        queues.send(formatName, LocalQueues.Message.text(eightBitText));

        Child child = queue == null ? Child.run(store, step.apply(formatName), step.apply(formatName))
                : Child.runInStore(store, step.apply(formatName), step.apply(formatName));

        assertEquals(Trace.received(trace, true) + Trace.received(trace, false), child.stdout);
        assertEquals(utf16Text, child.result(0).string());
        assertEquals(eightBitText, child.result(1).string());
        assertNull(queues.receive(formatName, 0), "a receive takes the message off the queue");
    }

    @Test
    void receiveMessageReadsOnlyTheDefaultQueue() {
        LocalQueues queues = new LocalQueues(store);
        String other = queues.create("private$\\other");
        queues.create(Child.DEFAULT_QUEUE);
        queues.send(other, LocalQueues.Message.text("not for the default receive"));
        queues.send(Child.DEFAULT_QUEUE, LocalQueues.Message.text("for the default receive"));

        Child child = Child.runInStore(store, Child.recv0());

        assertEquals("for the default receive", child.result(0).string());
        assertEquals("not for the default receive", queues.receive(other, 0).text());
    }

    @Test
    void aQueueThatCannotBeOpenedGivesNullAndTheOpenFailedLine() {
        // No queue exists in this store, not even private$\myQueue; the last name is not
        // a format name at all.
        String missing = LocalQueues.formatName("private$\\missing");
        Child child = Child.runInStore(store,
                Child.recv0(),
                Child.recv1(missing),
                Child.recv4(missing, 1, 0, 10000),
                Child.recv1(".\\private$\\myQueue"));

        assertEquals(Trace.receiveOpenFailed(Trace.RECEIVE_DEFAULT)
                        + Trace.receiveOpenFailed(Trace.RECEIVE_NAMED)
                        + Trace.receiveOpenFailed(Trace.RECEIVE_NAMED)
                        + Trace.receiveOpenFailed(Trace.RECEIVE_NAMED),
                child.stdout);
        for (int i = 0; i < child.lines.size(); i++) {
            Child.Result result = child.result(i);
            assertTrue(result.isNull(), "step " + i + " returned " + result.kind);
            // The receive fails on the null handle at once; it does not wait out the time-out.
            assertTrue(result.millis < 8000, "step " + i + " took " + result.millis + " ms");
        }
    }

    @Test
    void traceLinesKeepTheirPlaceAmongTheProgramsOwnOutput(@TestQueue String formatName) {
        Child child = Child.run(store, "say before", Child.send("x", formatName), "say between",
                Child.recv1(formatName), "say after");

        assertEquals("before\n" + Trace.openedOnly(Trace.SEND) + "between\n"
                + Trace.received(Trace.RECEIVE_NAMED, false) + "after\n", child.stdout);
    }
}
