package quenlat.com.tabrek.bench;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.util.ArrayList;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.stream.Stream;
import quenlat.com.tabrek.MsmqJniReceiver;

/**
 * Pairs per second of sendMessage + receiveMessage(String) with 4,000-byte
 * bodies, each call with its own open and close as the library makes them,
 * at 1, 4 and 16 threads in one JVM, on one queue per thread and on one
 * shared queue. Each trial is a JVM of its own on a fresh store (the runtime
 * finds its store once per process): a warm-up, then the pairs completed in
 * the measured window are counted. The trials of all layouts are shuffled
 * within each round; the table gives each layout's median rate against the
 * single thread's. Two layouts only send, recoverable messages (each synced
 * before its send returns) to one queue, from 1 and 8 threads: the 8 threads'
 * sends per second against the one thread's. The store's journal (every
 * *-wal file in it) is sampled through each trial, and its largest size is
 * checked against a bound that is reported but never fails the run. With
 * TAMBRO_BENCH_RESULTS naming a file, each row's median rate and largest
 * journal are appended to it (for bench/run-ab), one tab-separated line each.
 *
 * <p>Usage: ThroughputBench MQLOCAL ROUNDS WARMUP_MS MEASURE_MS, which starts
 * the trials as ThroughputBench --child THREADS shared|distinct|recoverable WARMUP_MS MEASURE_MS
 * with MQLOCAL_STORE naming a store holding queues tp0 .. tp(THREADS-1). A
 * child prints "pairs/s largest-journal-bytes journal-bytes-at-end operations" on its
 * standard error; the library's trace lines go to its standard output.
 * Exit 0 when every target is met, 1 when one is not, 2 when a run failed.
 */
public final class ThroughputBench {

    private static final int BODY_SIZE = 4000;
    private static final long JOURNAL_BOUND_BYTES = 64L * 1024 * 1024;
    private static final String RESULT = "RESULT ";

    private ThroughputBench() {
    }

    /**
     * One layout: how many threads, on one shared queue or one queue each;
     * or, recoverable, threads sending recoverable messages to one queue.
     */
    private static final class Layout {
        final int threads;
        final boolean shared;
        final boolean recoverable;
        final String target;
        final double wanted;
        final List<double[]> trials = new ArrayList<>();

        Layout(int threads, boolean shared, boolean recoverable, String target, double wanted) {
            this.threads = threads;
            this.shared = shared || recoverable;
            this.recoverable = recoverable;
            this.target = target;
            this.wanted = wanted;
        }

        String name() {
            if (recoverable) {
                return "recoverable, " + (threads == 1 ? "1 thread" : threads + " threads, 1 queue");
            }
            if (threads == 1) {
                return "1 thread";
            }
            return threads + " threads, " + (shared ? "1 shared queue" : threads + " queues");
        }

        String mode() {
            return recoverable ? "recoverable" : shared ? "shared" : "distinct";
        }

        String unit() {
            return recoverable ? "sends/s" : "pairs/s";
        }
    }

    public static void main(String[] args) throws Exception {
        if (args.length == 5 && args[0].equals("--child")) {
            child(Integer.parseInt(args[1]), args[2].equals("shared"), args[2].equals("recoverable"),
                    Long.parseLong(args[3]), Long.parseLong(args[4]));
            return;
        }
        if (args.length != 4) {
            System.err.println("usage: ThroughputBench MQLOCAL ROUNDS WARMUP_MS MEASURE_MS");
            System.exit(2);
        }
        String mqlocal = args[0];
        int rounds = Integer.parseInt(args[1]);
        String warmup = args[2];
        String measure = args[3];

        // A stated target, or none (NaN) for information.
        List<Layout> layouts = new ArrayList<>();
        layouts.add(new Layout(1, false, false, "-", Double.NaN));
        layouts.add(new Layout(4, false, false, "-", Double.NaN));
        layouts.add(new Layout(4, true, false, ">= 1.00", 1.0));
        layouts.add(new Layout(16, false, false, ">= 4.00", 4.0));
        layouts.add(new Layout(16, true, false, ">= 1.00", 1.0));
        // One sync shared by the sends that wait together.
        Layout recoverableBase = new Layout(1, true, true, "-", Double.NaN);
        layouts.add(recoverableBase);
        layouts.add(new Layout(8, true, true, ">= 3.00", 3.0));

        Random shuffle = new Random(12345);
        for (int round = 0; round < rounds; round++) {
            List<Layout> order = new ArrayList<>(layouts);
            Collections.shuffle(order, shuffle);
            for (Layout layout : order) {
                layout.trials.add(trial(mqlocal, layout, warmup, measure));
            }
        }

        double pairBase = median(layouts.get(0).trials, 0);
        double sendBase = median(recoverableBase.trials, 0);
        boolean allMet = true;
        System.out.printf("%nJava threads in one JVM, sendMessage + receiveMessage(String), 4,000-byte bodies;%n"
                + "median of %d trials of %s ms after %s ms of warm-up, each on a fresh store; %d processors%n",
                rounds, measure, warmup, Runtime.getRuntime().availableProcessors());
        row("benchmark target", "measured", "ratio", "target", "result");
        for (Layout layout : layouts) {
            double rate = median(layout.trials, 0);
            double base = layout.recoverable ? sendBase : pairBase;
            String what = "Java: " + layout.name() + " " + layout.unit();
            if (layout.threads == 1) {
                row(what, String.format("%.0f/s (the base)", rate), "1.00", "-", "info");
            } else {
                // A base that made no pair in its window (a machine too busy
                // for the short windows of a smoke run) gives no ratio and
                // meets nothing.
                boolean haveBase = base > 0;
                String result = "info";
                if (!Double.isNaN(layout.wanted)) {
                    boolean met = haveBase && rate / base >= layout.wanted;
                    allMet &= met;
                    result = met ? "met" : "NOT met";
                }
                row(what + " vs 1 thread", String.format("%.0f/s vs %.0f/s", rate, base),
                        haveBase ? String.format("%.2f", rate / base) : "-", layout.target, result);
            }
            double peak = 0;
            double end = 0;
            for (double[] trial : layout.trials) {
                peak = Math.max(peak, trial[1]);
                end = Math.max(end, trial[2]);
            }
            row("journal after Java " + layout.name() + " (largest)",
                    String.format("%.1f MB, %.1f MB at the end", peak / 1048576, end / 1048576),
                    String.format("%.2f", peak / JOURNAL_BOUND_BYTES), "<= 64 MB",
                    peak <= JOURNAL_BOUND_BYTES ? "met" : "NOT met");
            appendResult("Java " + layout.name(), rate, peak);
        }
        System.exit(allMet ? 0 : 1);
    }

    /** Appends a row's rate and largest journal to the file TAMBRO_BENCH_RESULTS names, if any. */
    private static void appendResult(String what, double rate, double journal) throws IOException {
        String path = System.getenv("TAMBRO_BENCH_RESULTS");
        if (path == null || path.isEmpty()) {
            return;
        }
        Files.writeString(Path.of(path), String.format("%s\t%.1f\t%.0f%n", what, rate, journal),
                StandardCharsets.UTF_8, StandardOpenOption.CREATE, StandardOpenOption.APPEND);
    }

    private static void row(String what, String measured, String ratio, String target, String result) {
        System.out.printf("| %-58s | %-36s | %7s | %-8s | %s |%n", what, measured, ratio, target, result);
    }

    /** One trial in a child JVM on a fresh store; {pairs/s, largest journal, journal at the end}. */
    private static double[] trial(String mqlocal, Layout layout, String warmup, String measure)
            throws IOException, InterruptedException {
        Path store = Files.createTempDirectory("tambro-java-bench");
        try {
            int queues = layout.shared ? 1 : layout.threads;
            for (int q = 0; q < queues; q++) {
                ProcessBuilder create = new ProcessBuilder(mqlocal, "create", "private$\\tp" + q)
                        .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                        .redirectError(ProcessBuilder.Redirect.INHERIT);
                create.environment().put("MQLOCAL_STORE", store.toString());
                if (create.start().waitFor() != 0) {
                    throw new IllegalStateException("mqlocal create failed");
                }
            }
            String java = System.getProperty("java.home") + File.separator + "bin" + File.separator + "java";
            ProcessBuilder child = new ProcessBuilder(java,
                    "-Djava.library.path=" + System.getProperty("java.library.path"),
                    "-cp", System.getProperty("java.class.path"), ThroughputBench.class.getName(), "--child",
                    Integer.toString(layout.threads), layout.mode(), warmup, measure)
                    .redirectOutput(ProcessBuilder.Redirect.DISCARD);
            child.environment().put("MQLOCAL_STORE", store.toString());
            Process process = child.start();
            String result = null;
            try (BufferedReader err = new BufferedReader(
                    new InputStreamReader(process.getErrorStream(), StandardCharsets.UTF_8))) {
                for (String line = err.readLine(); line != null; line = err.readLine()) {
                    if (line.startsWith(RESULT)) {
                        result = line.substring(RESULT.length());
                    } else {
                        System.err.println(line);
                    }
                }
            }
            if (process.waitFor() != 0 || result == null) {
                System.err.println("ThroughputBench: the trial of " + layout.name() + " failed");
                System.exit(2);
            }
            String[] fields = result.trim().split(" ");
            // A send tells of a failure in trace lines only: every send
            // counted must be in the queue.
            if (layout.recoverable && queuedMessages(mqlocal, store) != Long.parseLong(fields[3])) {
                System.err.println("ThroughputBench: the queue does not hold every recoverable message sent");
                System.exit(2);
            }
            return new double[] {Double.parseDouble(fields[0]), Double.parseDouble(fields[1]),
                Double.parseDouble(fields[2])};
        } finally {
            try (Stream<Path> paths = Files.walk(store)) {
                paths.sorted(Comparator.reverseOrder()).forEach(path -> path.toFile().delete());
            }
        }
    }

    /** How many messages queue tp0 of `store` holds, as mqlocal lists them. */
    private static long queuedMessages(String mqlocal, Path store) throws IOException, InterruptedException {
        ProcessBuilder list = new ProcessBuilder(mqlocal, "list", "--raw")
                .redirectError(ProcessBuilder.Redirect.INHERIT);
        list.environment().put("MQLOCAL_STORE", store.toString());
        Process process = list.start();
        long messages = -1;
        try (BufferedReader out = new BufferedReader(
                new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line = out.readLine(); line != null; line = out.readLine()) {
                String[] fields = line.split("\t");
                // The raw list doubles the backslash.
                if (fields.length >= 2 && fields[0].equalsIgnoreCase("private$\\\\tp0")) {
                    messages = Long.parseLong(fields[1]);
                }
            }
        }
        return process.waitFor() == 0 ? messages : -1;
    }

    /**
     * The threads of one trial, each sending and receiving in turn or, for
     * recoverable, only sending recoverable messages; prints the result line
     * (operations per second) on standard error.
     */
    private static void child(int threads, boolean shared, boolean recoverable, long warmupMs, long measureMs)
            throws InterruptedException, IOException {
        String body = "x".repeat(BODY_SIZE);
        Path store = Path.of(System.getenv("MQLOCAL_STORE"));
        AtomicBoolean stop = new AtomicBoolean();
        AtomicBoolean failed = new AtomicBoolean();
        AtomicLong pairs = new AtomicLong();
        List<Thread> workers = new ArrayList<>();
        for (int t = 0; t < threads; t++) {
            String queue = "DIRECT=OS:.\\private$\\tp" + (shared || recoverable ? 0 : t);
            Thread worker = new Thread(() -> {
                MsmqJniReceiver receiver = new MsmqJniReceiver();
                while (!stop.get() && recoverable) {
                    receiver.sendMessageLabel(body, queue, "bench", 0, 0, 0);
                    pairs.incrementAndGet();
                }
                while (!stop.get()) {
                    receiver.sendMessage(body, queue, 0, 0, 0);
                    String received = receiver.receiveMessage(queue);
                    if (received == null || received.length() != BODY_SIZE) {
                        failed.set(true);
                        return;
                    }
                    pairs.incrementAndGet();
                }
            });
            worker.start();
            workers.add(worker);
        }
        long[] peak = {0};
        sampleJournal(store, warmupMs, peak);
        long before = pairs.get();
        long t0 = System.nanoTime();
        sampleJournal(store, measureMs, peak);
        long after = pairs.get();
        long t1 = System.nanoTime();
        long end = journalBytes(store);
        peak[0] = Math.max(peak[0], end);
        stop.set(true);
        for (Thread worker : workers) {
            worker.join();
        }
        if (failed.get()) {
            System.err.println("ThroughputBench: a receive did not return its 4,000-character body");
            System.exit(2);
        }
        double rate = (after - before) / ((t1 - t0) / 1e9);
        System.err.println(RESULT + rate + " " + peak[0] + " " + end + " " + pairs.get());
        System.exit(0);
    }

    /** Samples the journal's size every 20 ms for `ms` milliseconds, keeping the largest. */
    private static void sampleJournal(Path store, long ms, long[] peak) throws InterruptedException, IOException {
        long deadline = System.nanoTime() + ms * 1_000_000;
        do {
            peak[0] = Math.max(peak[0], journalBytes(store));
            Thread.sleep(Math.min(20, Math.max(0, (deadline - System.nanoTime()) / 1_000_000)));
        } while (System.nanoTime() < deadline);
    }

    /** The bytes of every *-wal file under the store directory. */
    private static long journalBytes(Path store) throws IOException {
        try (Stream<Path> paths = Files.walk(store)) {
            return paths.filter(p -> p.getFileName().toString().endsWith("-wal")).mapToLong(p -> {
                try {
                    return Files.size(p);
                } catch (IOException gone) {
                    return 0;
                }
            }).sum();
        }
    }

    private static double median(List<double[]> trials, int field) {
        List<Double> sorted = new ArrayList<>();
        for (double[] trial : trials) {
            sorted.add(trial[field]);
        }
        Collections.sort(sorted);
        int n = sorted.size();
        return n % 2 == 1 ? sorted.get(n / 2) : (sorted.get(n / 2 - 1) + sorted.get(n / 2)) / 2;
    }
}
