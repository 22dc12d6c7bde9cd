package quenlat.com.tabrek.demo;

import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import quenlat.com.tabrek.MsmqJniReceiver;

/**
 * The main job: sends two messages to the default queue
 * {@code DIRECT=OS:.\private$\myQueue} and takes two messages off it, with
 * every entry point of MsmqJniReceiver but the four-argument receive. Its own
 * lines start with "java:" and appear between the library's trace lines, in
 * the order both were written.
 */
public final class MainJob {

    private static final String QUEUE = "DIRECT=OS:.\\private$\\myQueue";

    /** Our own lines, in UTF-8 whatever the locale, unbuffered beyond each line. */
    private static PrintStream out;

    private MainJob() {
    }

    public static void main(String[] args) throws UnsupportedEncodingException {
        out = new PrintStream(new FileOutputStream(FileDescriptor.out), true, "UTF-8");
        MsmqJniReceiver receiver = new MsmqJniReceiver();

        say("sendMessage(\"Hello from Java: é, €\", " + QUEUE + ", 0, 0, 0)");
        int sent = receiver.sendMessage("Hello from Java: é, €", QUEUE, 0, 0, 0);
        say("sendMessage returned " + sent);

        say("sendMessageLabel(\"A labelled, recoverable message\", " + QUEUE + ", \"demo label\", 0, 0, 0)");
        sent = receiver.sendMessageLabel("A labelled, recoverable message", QUEUE, "demo label", 0, 0, 0);
        say("sendMessageLabel returned " + sent);

        say("receiveMessage()");
        say("receiveMessage() returned " + quote(receiver.receiveMessage()));

        say("receiveMessage(" + QUEUE + ")");
        say("receiveMessage(String) returned " + quote(receiver.receiveMessage(QUEUE)));
    }

    /** Prints one line of our own and flushes it, so that it keeps its place among the trace lines. */
    private static void say(String line) {
        out.println("java: " + line);
        out.flush();
    }

    private static String quote(String body) {
        return body == null ? "null (nothing received)" : "\"" + body + "\"";
    }
}
