package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/**
 * The receives without a time-out argument wait 10 seconds. Each method runs
 * as a CTest test of its own, so that the two waits overlap with the rest.
 */
class DefaultTimeoutTest {

    @TempDir
    Path store;

    /** A field, not a parameter, so that CTest selects the method by its name alone. */
    @TestQueue
    String queue;

    private void assertWaitedTheDefault(Child child, Trace.Profile trace) {
        assertEquals(Trace.openedOnly(trace), child.stdout);
        Child.Result result = child.result(0);
        assertTrue(result.isNull());
        assertTrue(result.millis >= 9980, "returned after " + result.millis + " ms");
        assertTrue(result.millis < 30000, "returned only after " + result.millis + " ms");
    }

    @Test
    void namedReceiveWaitsTheDefaultTimeout() {
        assertWaitedTheDefault(Child.run(store, Child.recv1(queue)), Trace.RECEIVE_NAMED);
    }

    @Test
    void defaultReceiveWaitsTheDefaultTimeout() {
        // The default queue's name is fixed: it is made in a store of the test's own.
        new LocalQueues(store).create(Child.DEFAULT_QUEUE);
        assertWaitedTheDefault(Child.runInStore(store, Child.recv0()), Trace.RECEIVE_DEFAULT);
    }
}
