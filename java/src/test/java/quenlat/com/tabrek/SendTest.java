package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/** sendMessage and sendMessageLabel, end to end, checked with mqlocal. */
class SendTest {

    private static final String ACK_LABEL = "ACK MSQ FROM JAVA";

    @TempDir
    Path scratch;

    @TestQueue
    String queue;

    private final LocalQueues queues = new LocalQueues();

    @Test
    void sendMessageSendsTheBodyWithTheFixedLabelWhateverTheTrailingArguments() {
        int[][] trailing = {{0, 0, 0}, {-1, Integer.MAX_VALUE, Integer.MIN_VALUE}, {7, 8, 9}};
        List<String> steps = new ArrayList<>();
        for (int[] t : trailing) {
            steps.add(Child.send("abc", queue, t[0], t[1], t[2]));
        }

        Child child = Child.run(scratch, steps.toArray(new String[0]));

        StringBuilder expected = new StringBuilder();
        for (int i = 0; i < trailing.length; i++) {
            expected.append(Trace.openedOnly(Trace.SEND));
            assertEquals(0, child.result(i).integer());
        }
        assertEquals(expected.toString(), child.stdout);
        for (int i = 0; i < trailing.length; i++) {
            LocalQueues.Message message = queues.receive(queue, 0);
            assertNotNull(message, "message " + i + " was not sent");
            assertAll(
                    () -> assertEquals(ACK_LABEL, message.label()),
                    () -> assertEquals(LocalQueues.Delivery.EXPRESS, message.delivery()),
                    () -> assertEquals("616263", Hex.of(message.body())));
        }
        assertNull(queues.receive(queue, 0));
    }

    @Test
    void bodiesAreSentAsTheirModifiedUtf8Bytes() {
        String[][] cases = {
                // body, its bytes
                {"é", "c3a9"},
                {"€", "e282ac"},
                {"\u0000", "c080"},
                {"😀", "eda0bdedb880"},
                {"", ""},
                {"A\u0000é€😀z", "41c080c3a9e282aceda0bdedb8807a"},
        };
        List<String> steps = new ArrayList<>();
        for (String[] c : cases) {
            steps.add(Child.send(c[0], queue));
        }

        Child child = Child.run(scratch, steps.toArray(new String[0]));

        assertEquals(Trace.openedOnly(Trace.SEND).repeat(cases.length), child.stdout);
        for (String[] c : cases) {
            LocalQueues.Message message = queues.receive(queue, 0);
            assertNotNull(message, "no message for " + Hex.units(c[0]));
            assertEquals(c[1], Hex.of(message.body()), "body of " + Hex.units(c[0]));
        }
    }

    @Test
    void sendMessageLabelSendsTheCallersLabelWithRecoverableDelivery() {
        String label = "Ünïcødé label ✓ 😀";

        Child child = Child.run(scratch, Child.sendLabel("payload é", queue, label));

        assertEquals(Trace.openedOnly(Trace.SEND_LABEL), child.stdout);
        assertEquals(0, child.result(0).integer());
        LocalQueues.Message message = queues.receive(queue, 0);
        assertNotNull(message);
        assertAll(
                () -> assertEquals(label, message.label()),
                () -> assertEquals(LocalQueues.Delivery.RECOVERABLE, message.delivery()),
                () -> assertEquals("7061796c6f616420c3a9", Hex.of(message.body())));
    }

    @Test
    void aFailedOpenIsReportedAndTheNextSendWorks() {
        String missing = LocalQueues.formatName("private$\\missing");

        Child child = Child.run(scratch,
                Child.send("lost", missing),
                Child.sendLabel("lost too", missing, "label"),
                Child.send("after the failure", queue),
                Child.sendLabel("labelled after the failure", queue, "label"));

        assertEquals(Trace.sendOpenFailed(Trace.SEND)
                        + Trace.sendOpenFailed(Trace.SEND_LABEL)
                        + Trace.openedOnly(Trace.SEND)
                        + Trace.openedOnly(Trace.SEND_LABEL),
                child.stdout);
        for (int i = 0; i < 4; i++) {
            assertEquals(0, child.result(i).integer());
        }
        assertEquals("after the failure", queues.receive(queue, 0).text());
        assertEquals("labelled after the failure", queues.receive(queue, 0).text());
        assertNull(queues.receive(queue, 0));
    }

    @Test
    void whatJavaSendsJavaReceivesUnchanged() {
        String text = "A\u0000é€😀 and \uffff end";

        Child child = Child.run(scratch, Child.send(text, queue), Child.recv1(queue));

        assertEquals(Trace.openedOnly(Trace.SEND) + Trace.received(Trace.RECEIVE_NAMED, false), child.stdout);
        assertEquals(Hex.units(text), Hex.units(child.result(1).string()));
    }
}
