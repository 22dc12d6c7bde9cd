package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.local.LocalQueues;

/** Two threads receiving at once, each with its own queue and trace profile. */
class ConcurrencyTest {

    private static final int RECEIVES_PER_THREAD = 50;

    @TempDir
    Path store;

    @Test
    void twoThreadsReceiveTheirOwnMessagesAndEveryTraceLineIsWhole() {
        // The default queue's name is fixed: it is made in a store of the test's own.
        LocalQueues queues = new LocalQueues(store);
        queues.create(Child.DEFAULT_QUEUE);
        String inbox = queues.create("private$\\inbox");
        List<String> steps = new ArrayList<>();
        for (int i = 0; i < RECEIVES_PER_THREAD; i++) {
            steps.add(Child.send("default-" + i, Child.DEFAULT_QUEUE));
            steps.add(Child.send("inbox-" + i, inbox));
        }
        // Thread 0 reads the default queue with receiveMessage(), thread 1 the
        // inbox with the four-argument receive: different lines, printed at once.
        steps.add("threads 2 " + RECEIVES_PER_THREAD + " " + Child.recv0() + " | " + Child.recv4(inbox, 1, 0, 10000));

        Child child = Child.runInStore(store, steps.toArray(new String[0]));

        String sends = Trace.openedOnly(Trace.SEND).repeat(2 * RECEIVES_PER_THREAD);
        assertTrue(child.stdout.startsWith(sends), "the sends' trace:\n" + child.stdout);
        Map<String, Integer> expected = new TreeMap<>();
        for (String line : (Trace.received(Trace.RECEIVE_DEFAULT, false) + Trace.received(Trace.RECEIVE_NAMED, false))
                .split("(?<=\n)")) {
            expected.merge(line, RECEIVES_PER_THREAD, Integer::sum);
        }
        Map<String, Integer> printed = new TreeMap<>();
        for (String line : child.stdout.substring(sends.length()).split("(?<=\n)")) {
            printed.merge(line, 1, Integer::sum);
        }
        // A line torn or run into another shows as a line of its own here.
        assertEquals(expected, printed);

        int first = 2 * RECEIVES_PER_THREAD;
        for (int i = 0; i < RECEIVES_PER_THREAD; i++) {
            assertEquals("default-" + i, child.result(first + i).string());
            assertEquals("inbox-" + i, child.result(first + RECEIVES_PER_THREAD + i).string());
        }
        assertEquals(first + 2 * RECEIVES_PER_THREAD, child.lines.size(), Arrays.toString(child.lines.toArray()));
    }
}
