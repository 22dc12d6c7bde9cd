package quenlat.com.tabrek;

import java.io.IOException;
import java.io.PrintWriter;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;

/**
 * The child JVM of the tests: runs a list of calls on one MsmqJniReceiver and
 * writes each call's result to a result file, so that standard output holds
 * nothing but the library's trace lines.
 *
 * <p>Usage: {@code ReceiverDriver RESULT_FILE STEP...}. A step is one
 * argument, its fields separated by blanks:
 * <pre>
 *   recv0                          receiveMessage()
 *   recv1 S                        receiveMessage(S)
 *   recv4 S access share timeout   receiveMessage(S, access, share, timeout)
 *   send S S a b c                 sendMessage(body, formatName, a, b, c)
 *   sendLabel S S S a b c          sendMessageLabel(body, formatName, label, a, b, c)
 *   threads N REPEAT STEP...       N threads started together, each running its
 *                                  STEP (the last one given serves the rest)
 *                                  REPEAT times; steps separated by " | "
 *   load                           initialises the class and reports a load error
 *   loaders JAR                    initialises the class in two class loaders of
 *                                  their own over JAR, one after the other, and
 *                                  reports each as load does
 *   preload PATH                   System.load(PATH), before the class is loaded
 *   mapped NAME                    the path of the file named NAME that this
 *                                  process has mapped, as a string, or none
 *   await DIR                      puts a file ready-* in DIR and waits until DIR
 *                                  holds a file named go
 *   say TEXT                       prints TEXT and a line end through System.out
 *                                  and flushes it, the only output of the driver's own
 * </pre>
 * A string S is {@code null}, or {@code =} followed by its UTF-16 units, four
 * hex digits each, or {@code @} and the path of a file that holds that form
 * (for strings too long for a command line). A result line is {@code null}, {@code int N} or
 * {@code str HEX}, then the call's duration in milliseconds; {@code threads}
 * writes one line per call, thread by thread. {@code load} writes
 * {@code loaded}, or {@code error} and then the error's message and its
 * cause's message as strings.
 */
public final class ReceiverDriver {

    public static void main(String[] args) throws Exception {
        List<String> results = new ArrayList<>();
        MsmqJniReceiver[] receiver = new MsmqJniReceiver[1];
        for (int i = 1; i < args.length; i++) {
            String step = args[i];
            if (step.equals("load")) {
                results.add(load(ReceiverDriver.class.getClassLoader()));
            } else if (step.startsWith("loaders ")) {
                URL jar = Paths.get(step.substring("loaders ".length())).toUri().toURL();
                for (int n = 0; n < 2; n++) {
                    // Their parent is the one above the class path, which does not see the class.
                    results.add(load(new URLClassLoader(new URL[] {jar}, ClassLoader.getSystemClassLoader().getParent())));
                }
            } else if (step.startsWith("preload ")) {
                System.load(step.substring("preload ".length()));
                results.add("preloaded");
            } else if (step.startsWith("mapped ")) {
                results.add(mapped(step.substring("mapped ".length())));
            } else if (step.startsWith("await ")) {
                results.add(await(Paths.get(step.substring("await ".length()))));
            } else if (step.startsWith("say ")) {
                System.out.println(step.substring("say ".length()));
                System.out.flush();
                results.add("said");
            } else if (step.startsWith("threads ")) {
                results.addAll(runThreads(receiver(receiver), step.substring("threads ".length())));
            } else {
                results.add(run(receiver(receiver), step));
            }
        }
        try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Paths.get(args[0]), StandardCharsets.US_ASCII))) {
            for (String line : results) {
                out.println(line);
            }
        }
    }

    private static MsmqJniReceiver receiver(MsmqJniReceiver[] holder) {
        if (holder[0] == null) {
            holder[0] = new MsmqJniReceiver();
        }
        return holder[0];
    }

    private static String load(ClassLoader loader) {
        try {
            Class.forName("quenlat.com.tabrek.MsmqJniReceiver", true, loader);
            return "loaded";
        } catch (UnsatisfiedLinkError e) {
            Throwable cause = e.getCause();
            return "error " + encode(e.getMessage()) + " " + encode(cause == null ? null : cause.getMessage());
        } catch (ClassNotFoundException e) {
            throw new IllegalStateException(e);
        }
    }

    private static String mapped(String name) throws IOException {
        for (String line : Files.readAllLines(Paths.get("/proc/self/maps"), StandardCharsets.UTF_8)) {
            int path = line.indexOf('/');
            if (path >= 0 && line.endsWith("/" + name)) {
                return "mapped " + encode(line.substring(path));
            }
        }
        return "mapped none";
    }

    private static String await(Path gate) throws Exception {
        Files.createTempFile(gate, "ready-", "");
        long deadline = System.nanoTime() + 60_000_000_000L;
        while (!Files.exists(gate.resolve("go"))) {
            if (System.nanoTime() > deadline) {
                throw new IllegalStateException("no go in " + gate);
            }
            Thread.sleep(1);
        }
        return "went";
    }

    private static List<String> runThreads(MsmqJniReceiver receiver, String arguments) throws Exception {
        String[] head = arguments.split(" ", 3);
        int count = Integer.parseInt(head[0]);
        int repeat = Integer.parseInt(head[1]);
        String[] steps = head[2].split(" \\| ");
        CyclicBarrier start = new CyclicBarrier(count);
        List<List<String>> perThread = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        Throwable[] failure = new Throwable[1];
        for (int t = 0; t < count; t++) {
            String step = steps[Math.min(t, steps.length - 1)];
            List<String> mine = new ArrayList<>();
            perThread.add(mine);
            Thread thread = new Thread(() -> {
                try {
                    start.await();
                    for (int r = 0; r < repeat; r++) {
                        mine.add(run(receiver, step));
                    }
                } catch (Throwable e) {
                    synchronized (failure) {
                        failure[0] = e;
                    }
                }
            });
            threads.add(thread);
            thread.start();
        }
        for (Thread thread : threads) {
            thread.join();
        }
        if (failure[0] != null) {
            throw new IllegalStateException("a receiving thread failed", failure[0]);
        }
        List<String> all = new ArrayList<>();
        perThread.forEach(all::addAll);
        return all;
    }

    private static String run(MsmqJniReceiver receiver, String step) {
        String[] f = step.split(" ");
        long started = System.nanoTime();
        Object result;
        switch (f[0]) {
            case "recv0":
                result = receiver.receiveMessage();
                break;
            case "recv1":
                result = receiver.receiveMessage(decode(f[1]));
                break;
            case "recv4":
                result = receiver.receiveMessage(decode(f[1]), Integer.parseInt(f[2]),
                        Integer.parseInt(f[3]), Integer.parseInt(f[4]));
                break;
            case "send":
                result = receiver.sendMessage(decode(f[1]), decode(f[2]), Integer.parseInt(f[3]),
                        Integer.parseInt(f[4]), Integer.parseInt(f[5]));
                break;
            case "sendLabel":
                result = receiver.sendMessageLabel(decode(f[1]), decode(f[2]), decode(f[3]),
                        Integer.parseInt(f[4]), Integer.parseInt(f[5]), Integer.parseInt(f[6]));
                break;
            default:
                throw new IllegalArgumentException("unknown step: " + Arrays.toString(f));
        }
        long elapsedMs = (System.nanoTime() - started) / 1_000_000;
        String shown = result == null ? "null"
                : result instanceof Integer ? "int " + result
                : "str " + encode((String) result).substring(1);
        return shown + " " + elapsedMs;
    }

    /** {@code null}, or {@code =} and four hex digits per UTF-16 unit. */
    static String encode(String s) {
        if (s == null) {
            return "null";
        }
        StringBuilder out = new StringBuilder("=");
        for (int i = 0; i < s.length(); i++) {
            out.append(String.format("%04x", (int) s.charAt(i)));
        }
        return out.toString();
    }

    static String decode(String field) {
        if (field.equals("null")) {
            return null;
        }
        if (field.startsWith("@")) {
            try {
                return decode(new String(Files.readAllBytes(Paths.get(field.substring(1))), StandardCharsets.US_ASCII));
            } catch (IOException e) {
                throw new java.io.UncheckedIOException(e);
            }
        }
        if (!field.startsWith("=") || (field.length() - 1) % 4 != 0) {
            throw new IllegalArgumentException("not an encoded string: " + field);
        }
        StringBuilder out = new StringBuilder();
        for (int i = 1; i < field.length(); i += 4) {
            out.append((char) Integer.parseInt(field.substring(i, i + 4), 16));
        }
        return out.toString();
    }
}
