package example;

import quenlat.com.tabrek.MsmqJniReceiver;

/** Sends its argument to the queue its second argument names and prints what it receives back. */
public final class Consumer {

    private Consumer() {
    }

    public static void main(String[] args) {
        MsmqJniReceiver queue = new MsmqJniReceiver();
        queue.sendMessage(args[0], args[1], 0, 0, 0);
        System.out.println("received: " + queue.receiveMessage(args[1], 1, 0, 5000));
    }
}
