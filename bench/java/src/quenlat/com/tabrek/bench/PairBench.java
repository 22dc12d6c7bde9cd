package quenlat.com.tabrek.bench;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import quenlat.com.tabrek.MsmqJniReceiver;

/**
 * Compares a 4,000-byte send-and-receive pair made from Java (sendMessage,
 * then receiveMessage(String)) with the same four runtime calls made from C,
 * in one run: rounds of the sides alternate, warm-up rounds are dropped, and
 * the medians of the rest are compared. A third side, C receiving into a
 * fresh zero-filled 1,000,000-byte block as the library does, shows how much of
 * the difference that buffer accounts for.
 *
 * <p>The library's trace lines go to standard output, which the caller sends
 * to /dev/null; the table goes to standard error.
 *
 * <p>Usage: PairBench C_PROGRAM C_FORMAT_NAME JAVA_FORMAT_NAME WARMUP_ROUNDS ROUNDS PAIRS_PER_ROUND
 */
public final class PairBench {

    private static final int BODY_SIZE = 4000;
    private static final double TARGET_RATIO = 1.25;
    private static final int C = 0;
    private static final int C_FRESH_BUFFER = 1;
    private static final int JAVA = 2;
    private static final int SIDES = 3;

    private PairBench() {
    }

    public static void main(String[] args) throws IOException, InterruptedException {
        String cProgram = args[0];
        String cQueue = args[1];
        String javaQueue = args[2];
        int warmup = Integer.parseInt(args[3]);
        int rounds = Integer.parseInt(args[4]);
        int pairs = Integer.parseInt(args[5]);

        StringBuilder text = new StringBuilder(BODY_SIZE);
        for (int i = 0; i < BODY_SIZE; i++) {
            text.append('x');
        }
        String body = text.toString();
        MsmqJniReceiver receiver = new MsmqJniReceiver();

        Process c = new ProcessBuilder(cProgram, cQueue).redirectError(ProcessBuilder.Redirect.INHERIT).start();
        Writer toC = new OutputStreamWriter(c.getOutputStream(), StandardCharsets.US_ASCII);
        BufferedReader fromC = new BufferedReader(new InputStreamReader(c.getInputStream(), StandardCharsets.US_ASCII));

        // Per-pair times of each side: C, C with the library's fresh 1 MB
        // receive buffer (for information), Java.
        List<List<Double>> perPair = new ArrayList<>();
        for (int side = 0; side < SIDES; side++) {
            perPair.add(new ArrayList<>());
        }
        for (int round = 0; round < warmup + rounds; round++) {
            // Rotate which side goes first, so that none always runs on a warmer cache.
            for (int turn = 0; turn < SIDES; turn++) {
                int side = (turn + round) % SIDES;
                long ns = side == JAVA
                        ? javaRound(receiver, body, javaQueue, pairs)
                        : cRound(toC, fromC, pairs, side == C_FRESH_BUFFER);
                if (round >= warmup) {
                    perPair.get(side).add(ns / (double) pairs);
                }
            }
        }
        toC.close();
        c.waitFor();

        double cMedian = median(perPair.get(C));
        double freshMedian = median(perPair.get(C_FRESH_BUFFER));
        double javaMedian = median(perPair.get(JAVA));
        double ratio = javaMedian / cMedian;
        boolean met = ratio <= TARGET_RATIO;
        System.err.printf("4,000-byte send-and-receive pair, median per pair%n");
        System.err.printf("  C:    MQOpenQueue/MQSendMessage/MQCloseQueue +%n");
        System.err.printf("        MQOpenQueue/MQReceiveMessage/MQCloseQueue   %9.1f us%n", cMedian / 1000);
        System.err.printf("  Java: sendMessage + receiveMessage(String)       %9.1f us%n", javaMedian / 1000);
        System.err.printf("  for information: C receiving into a fresh zero-filled 1,000,000-byte block,%n");
        System.err.printf("  as the library does                               %9.1f us   (%.3f x C; Java / it %.3f)%n",
                freshMedian / 1000, freshMedian / cMedian, javaMedian / freshMedian);
        System.err.printf("  %d rounds of %d pairs per side, sides rotating, after %d warm-up rounds%n",
                rounds, pairs, warmup);
        System.err.printf("| %-58s | %-36s | %7s | %-8s | %s |%n", "benchmark target", "measured", "ratio", "target",
                "result");
        System.err.printf("| %-58s | %-36s | %7.2f | %-8s | %s |%n", "Java: 4,000-byte pair vs the same C calls",
                String.format("%.1f us vs %.1f us", javaMedian / 1000, cMedian / 1000), ratio,
                String.format("<= %.2f", TARGET_RATIO), met ? "met" : "NOT met");
        System.exit(met ? 0 : 1);
    }

    private static long cRound(Writer toC, BufferedReader fromC, int pairs, boolean freshBuffer)
            throws IOException {
        toC.write(pairs + (freshBuffer ? " fresh\n" : "\n"));
        toC.flush();
        String answer = fromC.readLine();
        if (answer == null) {
            throw new IllegalStateException("the C side stopped; see its message above");
        }
        return Long.parseLong(answer.trim());
    }

    private static long javaRound(MsmqJniReceiver receiver, String body, String queue, int pairs) {
        long start = System.nanoTime();
        for (int i = 0; i < pairs; i++) {
            receiver.sendMessage(body, queue, 0, 0, 0);
            String received = receiver.receiveMessage(queue);
            if (received == null || received.length() != BODY_SIZE) {
                throw new IllegalStateException("pair " + i + " lost its message on " + queue);
            }
        }
        return System.nanoTime() - start;
    }

    private static double median(List<Double> values) {
        List<Double> sorted = new ArrayList<>(values);
        Collections.sort(sorted);
        int n = sorted.size();
        return n % 2 == 1 ? sorted.get(n / 2) : (sorted.get(n / 2 - 1) + sorted.get(n / 2)) / 2;
    }
}
