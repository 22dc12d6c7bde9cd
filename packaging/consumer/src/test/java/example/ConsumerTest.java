package example;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNull;

import org.junit.jupiter.api.Test;
import quenlat.com.tabrek.MsmqJniReceiver;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/** A user's test of code that sends and receives, on queues that @TestQueue makes for it. */
class ConsumerTest {

    @TestQueue
    String orders;

    private final MsmqJniReceiver queue = new MsmqJniReceiver();

    @Test
    void whatIsSentIsReceived() {
        queue.sendMessage("order 1", orders, 0, 0, 0);

        assertEquals(1, new LocalQueues().count(orders));
        assertEquals("order 1", queue.receiveMessage(orders, MsmqJniReceiver.MQ_RECEIVE_ACCESS,
                MsmqJniReceiver.MQ_DENY_NONE, 5000));
    }

    @Test
    void eachQueueIsItsOwn(@TestQueue String replies) {
        assertNotEquals(orders, replies);
        queue.sendMessageLabel("reply", replies, "label", 0, 0, 0);

        assertNull(queue.receiveMessage(orders, MsmqJniReceiver.MQ_RECEIVE_ACCESS, MsmqJniReceiver.MQ_DENY_NONE, 0));
        LocalQueues.Message reply = new LocalQueues().receive(replies, 0);
        assertEquals("label", reply.label());
        assertEquals(LocalQueues.Delivery.RECOVERABLE, reply.delivery());
    }
}
