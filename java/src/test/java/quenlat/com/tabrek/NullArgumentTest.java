package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/** A null String argument is refused without a crash, a message or a trace line. */
class NullArgumentTest {

    @TempDir
    Path scratch;

    @Test
    void nullArgumentsReturnNullOrZeroAndTheNextCallWorks(@TestQueue String formatName) {
        String[] nullSteps = {
                Child.recv1(null),
                Child.recv4(null, 1, 0, 100),
                Child.send(null, formatName),
                Child.send("body", null),
                Child.sendLabel(null, formatName, "label"),
                Child.sendLabel("body", null, "label"),
                Child.sendLabel("body", formatName, null),
                Child.sendLabel(null, null, null),
        };
        String[] steps = new String[nullSteps.length + 2];
        System.arraycopy(nullSteps, 0, steps, 0, nullSteps.length);
        steps[nullSteps.length] = Child.send("after", formatName);
        steps[nullSteps.length + 1] = Child.recv1(formatName);

        Child child = Child.run(scratch, steps);

        assertTrue(child.result(0).isNull());
        assertTrue(child.result(1).isNull());
        for (int i = 2; i < nullSteps.length; i++) {
            assertEquals(0, child.result(i).integer(), "step " + i);
        }
        assertEquals(Trace.openedOnly(Trace.SEND) + Trace.received(Trace.RECEIVE_NAMED, false), child.stdout);
        assertEquals("after", child.result(nullSteps.length + 1).string());
        assertNull(new LocalQueues().receive(formatName, 0), "a call with a null argument sent something");
    }
}
