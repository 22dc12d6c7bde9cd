package quenlat.com.tabrek.hardening;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;

import quenlat.com.tabrek.MsmqJniReceiver;

/**
 * Drives the library under load for the hardening tests: a stream of sends
 * that is killed mid-way, the soak, and the stress runs. The library's trace
 * lines go to standard output; what the driver itself has to tell goes to
 * the files it is given, one line per write, so that a line is never mixed
 * with another process's or thread's.
 */
public final class HardeningDriver {

    private static final int MQ_RECEIVE_ACCESS = 1;
    private static final int MQ_DENY_NONE = 0;
    private static final int MQ_DENY_RECEIVE_SHARE = 1;
    private static final int BODY_BUFFER_SIZE = 1000000;

    private HardeningDriver() {
    }

    /** Appends whole lines to a file, each with one unbuffered write. */
    private static final class LineLog implements AutoCloseable {
        private final FileOutputStream out;

        LineLog(String path) throws IOException {
            out = new FileOutputStream(path, true);
        }

        synchronized void line(String text) {
            try {
                out.write((text + "\n").getBytes(StandardCharsets.UTF_8));
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
        }

        @Override
        public void close() throws IOException {
            out.close();
        }
    }

    public static void main(String[] args) throws Exception {
        switch (args.length > 0 ? args[0] : "") {
            case "send-stream":
                sendStream(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]), args[4]);
                break;
            case "soak":
                soak(Integer.parseInt(args[1]), args[2], args[3]);
                break;
            case "stress":
                stress(args[1], args[2], Integer.parseInt(args[3]), Integer.parseInt(args[4]), args[5], args[6]);
                break;
            case "hold-exclusive":
                receiveOnce(args[1], MQ_DENY_RECEIVE_SHARE, Integer.parseInt(args[2]), args[3]);
                break;
            case "receive":
                receiveOnce(args[1], MQ_DENY_NONE, Integer.parseInt(args[2]), args[3]);
                break;
            case "refused":
                refused(args[1], Integer.parseInt(args[2]), Integer.parseInt(args[3]), args[4]);
                break;
            case "round-trip":
                roundTrip(args[1], args[2]);
                break;
            case "load":
                load();
                break;
            default:
                System.err.println("usage: HardeningDriver send-stream|soak|stress|hold-exclusive|receive|refused|round-trip|load ...");
                System.exit(2);
        }
    }

    /**
     * load: initialises the class; prints "loaded", or "refused: " and the
     * load error's message, on one line of standard output.
     */
    private static void load() {
        try {
            new MsmqJniReceiver();
            System.out.println("loaded");
        } catch (UnsatisfiedLinkError e) {
            System.out.println("refused: " + e.getMessage());
        }
    }

    /**
     * round-trip FORMATNAME BODY: sends BODY and receives it back; prints
     * "received=" and what came back, and exits 1 unless it is BODY.
     */
    private static void roundTrip(String formatName, String body) {
        MsmqJniReceiver receiver = new MsmqJniReceiver();
        receiver.sendMessage(body, formatName, 0, 0, 0);
        String received = receiver.receiveMessage(formatName, 1, 0, 5000);
        System.err.println("received=" + received);
        if (!body.equals(received)) {
            System.exit(1);
        }
    }

    /**
     * send-stream FORMATNAME THREADS MESSAGES SENTLOG: each thread sends
     * MESSAGES t-i bodies, alternately with sendMessage and sendMessageLabel,
     * and logs each body once its send has returned; then the process waits
     * until it is killed.
     */
    private static void sendStream(String formatName, int threads, int messages, String sentLog) throws Exception {
        LineLog sent = new LineLog(sentLog);
        MsmqJniReceiver receiver = new MsmqJniReceiver();
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int thread = t;
            Thread worker = new Thread(() -> {
                for (int i = 0; i < messages; i++) {
                    String body = "stream-" + thread + "-" + i;
                    if (i % 2 == 0) {
                        receiver.sendMessage(body, formatName, 0, 0, 0);
                    } else {
                        receiver.sendMessageLabel(body, formatName, "stream", 0, 0, 0);
                    }
                    sent.line(body);
                }
            });
            worker.start();
            all.add(worker);
        }
        for (Thread worker : all) {
            worker.join();
        }
        Thread.sleep(Long.MAX_VALUE);
    }

    private static long residentKb() throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"))) {
            if (line.startsWith("VmRSS:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        throw new IOException("no VmRSS in /proc/self/status");
    }

    private static String repeat(char c, int count) {
        char[] chars = new char[count];
        java.util.Arrays.fill(chars, c);
        return new String(chars);
    }

    /**
     * soak CALLS QUEUEPREFIX REPORT: CALLS native calls in one thread, in a
     * fixed cycle over every entry point and path, each result checked.
     * Queues QUEUEPREFIX (empty), QUEUEPREFIXBig (holding one message over
     * the body buffer's size) and private$\myQueue must exist;
     * QUEUEPREFIXMissing must not. Writes key=value figures to REPORT.
     */
    private static void soak(int calls, String prefix, String reportPath) throws Exception {
        String queue = "DIRECT=OS:.\\private$\\" + prefix;
        String big = "DIRECT=OS:.\\private$\\" + prefix + "Big";
        String missing = "DIRECT=OS:.\\private$\\" + prefix + "Missing";
        String fullBody = repeat('f', BODY_BUFFER_SIZE);
        String overBody = repeat('o', BODY_BUFFER_SIZE + 1);
        MsmqJniReceiver r = new MsmqJniReceiver();

        int made = 0;
        int wrong = 0;
        String firstWrong = null;
        long warmUpKb = -1;
        long maxKb = 0;
        // The first quarter warms up: JIT compilation, SQLite's page cache,
        // the allocator's arenas. From then on the figure must stay flat.
        int warmUpCalls = Math.max(calls / 4, Math.min(calls, 2000));
        long start = System.nanoTime();
        for (int cycle = 0; made < calls; cycle++) {
            String body = "soak-" + cycle;
            String got;
            // Each step is one native call; a step whose result is not the
            // one its path gives counts as wrong.
            String[] expected = new String[1];
            for (int step = 0; step < 14 && made < calls; step++, made++) {
                boolean ok;
                switch (step) {
                    case 0:
                        ok = r.sendMessage(body, queue, 0, 0, 0) == 0;
                        break;
                    case 1: // a message received
                        ok = body.equals(r.receiveMessage(queue));
                        break;
                    case 2:
                        ok = r.sendMessageLabel(body + "-label", queue, "L" + cycle, 0, 0, 0) == 0;
                        break;
                    case 3: // a zero time-out with a message there
                        ok = (body + "-label").equals(r.receiveMessage(queue, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 0));
                        break;
                    case 4: // a zero time-out on the empty queue
                        ok = r.receiveMessage(queue, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 0) == null;
                        break;
                    case 5: // a failed open
                        ok = r.receiveMessage(missing, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 0) == null;
                        break;
                    case 6: // a send to a missing queue
                        ok = r.sendMessage(body, missing, 0, 0, 0) == 0;
                        break;
                    case 7: // a body over 1,000,000 bytes: refused, left on its queue;
                            // now and then one more is sent there
                        ok = r.receiveMessage(big, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 0) == null;
                        if (cycle % 500 == 0) {
                            ok &= r.sendMessage(overBody, big, 0, 0, 0) == 0;
                            made++;
                        }
                        break;
                    case 8: // a null argument, each entry point's in turn
                        switch (cycle % 4) {
                            case 0: ok = r.receiveMessage(null) == null; break;
                            case 1: ok = r.receiveMessage(null, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 0) == null; break;
                            case 2: ok = r.sendMessage(null, queue, 0, 0, 0) == 0; break;
                            default: ok = r.sendMessageLabel(body, queue, null, 0, 0, 0) == 0; break;
                        }
                        break;
                    case 9:
                        ok = r.sendMessage(body, "DIRECT=OS:.\\private$\\myQueue", 0, 0, 0) == 0;
                        break;
                    case 10: // the default queue
                        ok = body.equals(r.receiveMessage());
                        break;
                    case 11: // now and then a body of exactly the buffer's size, else a UTF-16 one
                        expected[0] = cycle % 200 == 0 ? fullBody : "\u00e9t\u00e9 " + body;
                        ok = r.sendMessage(expected[0], queue, 0, 0, 0) == 0;
                        break;
                    case 12:
                        got = r.receiveMessage(queue, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 10000);
                        ok = expected[0].equals(got);
                        break;
                    default: // receiveMessage(String) with its own default time-out, a message there
                        ok = r.sendMessageLabel(body, queue, "", 0, 0, 0) == 0 && body.equals(r.receiveMessage(queue));
                        made++;
                        break;
                }
                if (!ok) {
                    wrong++;
                    if (firstWrong == null) {
                        firstWrong = "cycle " + cycle + " step " + step;
                    }
                }
                if (made + 1 == warmUpCalls) {
                    System.gc();
                    warmUpKb = residentKb();
                }
                if (warmUpKb >= 0 && made % 1000 == 0) {
                    maxKb = Math.max(maxKb, residentKb());
                }
            }
        }
        double seconds = (System.nanoTime() - start) / 1e9;
        System.gc();
        long endKb = residentKb();
        maxKb = Math.max(maxKb, endKb);
        try (LineLog report = new LineLog(reportPath)) {
            report.line("calls=" + made);
            report.line("wrong_results=" + wrong);
            report.line("first_wrong=" + (firstWrong == null ? "none" : firstWrong));
            report.line("seconds=" + String.format("%.1f", seconds));
            report.line("rss_after_warm_up_kb=" + warmUpKb);
            report.line("rss_max_after_warm_up_kb=" + maxKb);
            report.line("rss_end_kb=" + endKb);
        }
    }

    /**
     * stress FORMATNAME PROCESS THREADS MESSAGES SENTLOG RECEIVEDLOG: each
     * thread sends MESSAGES distinct bodies, receiving one after every send
     * that leaves more on the queue than it has taken, and once done with
     * its sends receives until the queue stays empty for two seconds.
     */
    private static void stress(String formatName, String process, int threads, int messages,
                               String sentPath, String receivedPath) throws Exception {
        LineLog sent = new LineLog(sentPath);
        LineLog received = new LineLog(receivedPath);
        MsmqJniReceiver r = new MsmqJniReceiver();
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int thread = t;
            Thread worker = new Thread(() -> {
                for (int i = 0; i < messages; i++) {
                    String body = "stress-" + process + "-" + thread + "-" + i;
                    if (i % 2 == 0) {
                        r.sendMessage(body, formatName, 0, 0, 0);
                    } else {
                        r.sendMessageLabel(body, formatName, body, 0, 0, 0);
                    }
                    sent.line(body);
                    if (i % 2 == 1) {
                        String got = r.receiveMessage(formatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 1000);
                        if (got != null) {
                            received.line(got);
                        }
                    }
                }
                for (;;) {
                    String got = r.receiveMessage(formatName, MQ_RECEIVE_ACCESS, MQ_DENY_NONE, 2000);
                    if (got == null) {
                        break;
                    }
                    received.line(got);
                }
            });
            worker.start();
            all.add(worker);
        }
        for (Thread worker : all) {
            worker.join();
        }
        sent.close();
        received.close();
    }

    /**
     * hold-exclusive FORMATNAME TIMEOUT RESULT: one receive with
     * MQ_DENY_RECEIVE_SHARE; receive FORMATNAME TIMEOUT RESULT: one with
     * MQ_DENY_NONE (TIMEOUT -1: for ever). Each writes the body it got (or
     * "null") to RESULT.
     */
    private static void receiveOnce(String formatName, int shareMode, int timeoutMs, String resultPath)
            throws Exception {
        String got = new MsmqJniReceiver().receiveMessage(formatName, MQ_RECEIVE_ACCESS, shareMode, timeoutMs);
        try (LineLog result = new LineLog(resultPath)) {
            result.line(got == null ? "null" : got);
        }
    }

    /**
     * refused FORMATNAME THREADS ATTEMPTS RESULT: while another holds the
     * queue for exclusive receive, each thread tries ATTEMPTS receives with
     * a 5-second time-out, alternately sharing and exclusive. Writes how
     * many got a message and the longest call in milliseconds to RESULT.
     */
    private static void refused(String formatName, int threads, int attempts, String resultPath) throws Exception {
        MsmqJniReceiver r = new MsmqJniReceiver();
        AtomicInteger gotMessages = new AtomicInteger();
        AtomicLong slowest = new AtomicLong();
        List<Thread> all = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            final int thread = t;
            Thread worker = new Thread(() -> {
                for (int i = 0; i < attempts; i++) {
                    int share = (thread + i) % 2 == 0 ? MQ_DENY_NONE : MQ_DENY_RECEIVE_SHARE;
                    long begin = System.nanoTime();
                    String got = r.receiveMessage(formatName, MQ_RECEIVE_ACCESS, share, 5000);
                    slowest.accumulateAndGet((System.nanoTime() - begin) / 1000000, Math::max);
                    if (got != null) {
                        gotMessages.incrementAndGet();
                    }
                }
            });
            worker.start();
            all.add(worker);
        }
        for (Thread worker : all) {
            worker.join();
        }
        try (LineLog result = new LineLog(resultPath)) {
            result.line("calls=" + threads * attempts);
            result.line("got_messages=" + gotMessages.get());
            result.line("slowest_ms=" + slowest.get());
        }
    }
}
