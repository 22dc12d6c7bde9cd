package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/** The caller's access mode, share mode and time-out of receiveMessage(String, int, int, int). */
class TimeoutTest {

    @TempDir
    Path scratch;

    @TestQueue
    String queue;

    private final LocalQueues queues = new LocalQueues();

    @Test
    void anEmptyQueueGivesNullAfterTheCallersTimeout() {
        int[] timeouts = {0, 300, 1500};
        String[] steps = new String[timeouts.length];
        for (int i = 0; i < timeouts.length; i++) {
            steps[i] = Child.recv4(queue, 1, 0, timeouts[i]);
        }

        Child child = Child.run(scratch, steps);

        assertEquals(Trace.openedOnly(Trace.RECEIVE_NAMED).repeat(timeouts.length), child.stdout);
        for (int i = 0; i < timeouts.length; i++) {
            Child.Result result = child.result(i);
            assertTrue(result.isNull());
            assertTrue(result.millis >= timeouts[i] - 20,
                    "timeout " + timeouts[i] + " ms returned after " + result.millis + " ms");
            assertTrue(result.millis < timeouts[i] + 8000,
                    "timeout " + timeouts[i] + " ms returned only after " + result.millis + " ms");
        }
    }

    /** Access, share mode and time-out reach the runtime unchanged; MSMQ's own rules then apply. */
    static Stream<Arguments> modes() {
        return Stream.of(
                // access, share, time-out, opens, receives
                Arguments.of(1, 0, 0, true, true),
                Arguments.of(1, 0, -1, true, true),             // -1 waits for ever; the message is there
                Arguments.of(1, 1, 2000, true, true),           // deny-receive share, nobody else holds it
                Arguments.of(0x20, 0, 2000, true, false),       // peek access cannot take a message off
                Arguments.of(2, 0, 2000, true, false),          // send access cannot receive
                Arguments.of(0x20, 1, 2000, false, false),      // deny-receive share needs receive access
                Arguments.of(0x40, 0, 2000, false, false));     // no such access bit
    }

    @ParameterizedTest(name = "access {0}, share {1}, timeout {2}")
    @MethodSource("modes")
    void modesArePassedToTheRuntimeUnchanged(int access, int share, int timeout, boolean opens, boolean receives) {
        queues.send(queue, LocalQueues.Message.text("waiting"));

        Child child = Child.run(scratch, Child.recv4(queue, access, share, timeout));

        String expected = !opens ? Trace.receiveOpenFailed(Trace.RECEIVE_NAMED)
                : receives ? Trace.received(Trace.RECEIVE_NAMED, false)
                : Trace.openedOnly(Trace.RECEIVE_NAMED);
        assertEquals(expected, child.stdout);
        if (receives) {
            assertEquals("waiting", child.result(0).string());
            assertNull(queues.receive(queue, 0));
        } else {
            assertTrue(child.result(0).isNull());
            assertNotNull(queues.receive(queue, 0), "a failed receive leaves the message on the queue");
        }
    }
}
