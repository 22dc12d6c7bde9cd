package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Bodies at and beyond the 1,000,000-byte receive buffer. */
class LargeBodyTest {

    private static final int BUFFER_SIZE = 1_000_000;

    @TempDir
    Path store;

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
        LocalQueues queues = new LocalQueues(store);
        String formatName = queues.create("large");
        byte[] eightBit = text(BUFFER_SIZE);
        byte[] utf16 = new byte[BUFFER_SIZE];
        for (int i = 0; i < BUFFER_SIZE; i += 2) {
            utf16[i] = (byte) ('A' + (i / 2) % 26);
        }
        queues.sendBytes(formatName, eightBit);
        queues.sendBytes(formatName, utf16);

        Child child = Child.run(store, Child.recv1(formatName), Child.recv1(formatName));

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
        LocalQueues queues = new LocalQueues(store);
        String formatName = queues.create("large");
        queues.sendBytes(formatName, text(BUFFER_SIZE + 1));

        Child child = Child.run(store, Child.recv4(formatName, 1, 0, 2000));

        assertEquals(Trace.openedOnly(Trace.RECEIVE_NAMED), child.stdout);
        assertTrue(child.result(0).isNull());
        LocalQueues.Message left = queues.receive(formatName, 0);
        assertNotNull(left, "the runtime keeps a message that did not fit");
        assertEquals(BUFFER_SIZE + 1, left.size);
    }

    @Test
    void javaSendsAndReceivesAFullBuffer() {
        LocalQueues queues = new LocalQueues(store);
        String formatName = queues.create("large");
        String body = new String(text(BUFFER_SIZE), java.nio.charset.StandardCharsets.US_ASCII);

        Child child = Child.run(store, Child.sendEncoded(Child.inFile(store, body), formatName, 0, 0, 0),
                Child.recv1(formatName));

        assertEquals(Trace.openedOnly(Trace.SEND) + Trace.received(Trace.RECEIVE_NAMED, false), child.stdout);
        assertEquals(body, child.result(1).string());
    }
}
