package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/** Bodies at and beyond the 1,000,000-byte receive buffer. */
class LargeBodyTest {

    private static final int BUFFER_SIZE = 1_000_000;

    @TempDir
    Path scratch;

    @TestQueue
    String queue;

    private final LocalQueues queues = new LocalQueues();

    /** n bytes of printable ASCII with no zero byte, varied so that a shifted copy shows. */
    private static byte[] text(int n) {
        byte[] body = new byte[n];
        for (int i = 0; i < n; i++) {
            body[i] = (byte) ('!' + i % 94);
        }
        return body;
    }

    @Test
    void fullBuffersAreReceivedAndOneByteMoreIsNot() {
        byte[] eightBit = text(BUFFER_SIZE);
        byte[] utf16 = new byte[BUFFER_SIZE];
        for (int i = 0; i < BUFFER_SIZE; i += 2) {
            utf16[i] = (byte) ('A' + (i / 2) % 26);
        }
        queues.send(queue, LocalQueues.Message.of(eightBit));
        queues.send(queue, LocalQueues.Message.of(utf16));

        Child child = Child.run(scratch, Child.recv1(queue), Child.recv1(queue));

        assertEquals(Trace.received(Trace.RECEIVE_NAMED, false) + Trace.received(Trace.RECEIVE_NAMED, true),
                child.stdout);
        String got8 = child.result(0).string();
        assertEquals(BUFFER_SIZE, got8.length());
        assertEquals(new String(eightBit, java.nio.charset.StandardCharsets.US_ASCII), got8);
        String got16 = child.result(1).string();
        assertEquals(BUFFER_SIZE / 2, got16.length());
        for (int i = 0; i < got16.length(); i++) {
            if (got16.charAt(i) != 'A' + i % 26) {
                throw new AssertionError("unit " + i + " is " + (int) got16.charAt(i));
            }
        }
    }

    @Test
    void aBodyLargerThanTheBufferGivesNull() {
        queues.send(queue, LocalQueues.Message.of(text(BUFFER_SIZE + 1)));

        Child child = Child.run(scratch, Child.recv4(queue, 1, 0, 2000));

        assertEquals(Trace.openedOnly(Trace.RECEIVE_NAMED), child.stdout);
        assertTrue(child.result(0).isNull());
        LocalQueues.Message left = queues.receive(queue, 0);
        assertNotNull(left, "the runtime keeps a message that did not fit");
        assertEquals(BUFFER_SIZE + 1, left.body().length);
    }

    @Test
    void javaSendsAndReceivesAFullBuffer() {
        String body = new String(text(BUFFER_SIZE), java.nio.charset.StandardCharsets.US_ASCII);

        Child child = Child.run(scratch, Child.sendEncoded(Child.inFile(scratch, body), queue, 0, 0, 0),
                Child.recv1(queue));

        assertEquals(Trace.openedOnly(Trace.SEND) + Trace.received(Trace.RECEIVE_NAMED, false), child.stdout);
        assertEquals(body, child.result(1).string());
    }
}
