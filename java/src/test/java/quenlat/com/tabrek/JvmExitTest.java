package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import quenlat.com.tabrek.local.LocalQueues;
import quenlat.com.tabrek.local.LocalQueues.Message;
import quenlat.com.tabrek.local.Mqlocal;

/**
 * A receive waiting in mqlocal ends with the JVM that started it, however
 * the JVM ends: left running, it would take the next message and nobody
 * would read it.
 */
class JvmExitTest {

    private static final String QUEUE = "private$\\orphans";
    private static final String ENDED_FIRST = "mqlocal ended before the JVM";
    private static final String OUTLIVED = "mqlocal outlived the JVM's shutdown hooks";
    /** Far longer than a killed process takes to end; only a failing run waits it out. */
    private static final long GONE_WITHIN_MS = 20_000;

    @TempDir
    Path store;

    /**
     * Waits in a receive that never times out, through {@code java -jar}'s
     * main ({@code jar}) or LocalQueues ({@code queues}); prints
     * "receiving PID" once mqlocal runs, and from a shutdown hook whether
     * mqlocal ended while the JVM's hooks ran.
     */
    public static final class Receiver {
        public static void main(String[] args) throws Exception {
            String jvm = Paths.get("/proc/self").toRealPath().getFileName().toString();
            Runtime.getRuntime().addShutdownHook(new Thread(() ->
                    System.out.println(waitUntilGone(jvm) ? ENDED_FIRST : OUTLIVED)));
            Thread watcher = new Thread(() -> {
                List<String> children;
                while ((children = mqlocalChildren(jvm)).isEmpty()) {
                    pause();
                }
                System.out.println("receiving " + children.get(0));
            });
            watcher.setDaemon(true);
            watcher.start();
            if (args[0].equals("jar")) {
                Mqlocal.main(new String[] {"receive", QUEUE, "--timeout", "infinite"});
            } else {
                new LocalQueues().receive(QUEUE, LocalQueues.INFINITE);
            }
        }

        private static boolean waitUntilGone(String jvm) {
            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(GONE_WITHIN_MS);
            while (!mqlocalChildren(jvm).isEmpty()) {
                if (System.nanoTime() > deadline) {
                    return false;
                }
                pause();
            }
            return true;
        }
    }

    @ParameterizedTest(name = "{0}, the JVM killed with {1}")
    @CsvSource({"jar, SIGTERM", "queues, SIGTERM", "jar, SIGKILL", "queues, SIGKILL"})
    void aReceiveWaitingInMqlocalEndsWithItsJvm(String how, String signal) throws Exception {
        LocalQueues queues = new LocalQueues(store);
        queues.create(QUEUE);
        ProcessBuilder builder = new ProcessBuilder(Build.javaExecutable(),
                "-Dtambro.native.cache=" + Child.nativeCache(store), "-cp", Build.testClassPath(),
                Receiver.class.getName(), how);
        builder.environment().put("MQLOCAL_STORE", store.toString());
        builder.redirectError(store.resolve("receiver.stderr").toFile());
        Process jvm = builder.start();
        try {
            BufferedReader out = new BufferedReader(new InputStreamReader(jvm.getInputStream(), StandardCharsets.UTF_8));
            String receiving = within(out::readLine);
            assertNotNull(receiving, "the receiver ended first: " + stderr());
            assertTrue(receiving.startsWith("receiving "), receiving);
            String mqlocal = receiving.substring("receiving ".length());

            // SIGTERM runs the JVM's shutdown hooks; SIGKILL leaves it to mqlocal to notice.
            // The handle's, since Process's own closes the streams still to be read.
            if (signal.equals("SIGTERM")) {
                jvm.toHandle().destroy();
            } else {
                jvm.toHandle().destroyForcibly();
            }
            assertTrue(jvm.waitFor(120, TimeUnit.SECONDS), "the receiver's JVM did not end");
            String rest = within(() -> {
                StringBuilder lines = new StringBuilder();
                for (String line; (line = out.readLine()) != null; ) {
                    lines.append(line).append('\n');
                }
                return lines.toString();
            });
            queues.send(QUEUE, Message.text("for a receiver yet to come"));

            long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(GONE_WITHIN_MS);
            while (isRunning(mqlocal) && System.nanoTime() < deadline) {
                pause();
            }
            assertTrue(!isRunning(mqlocal), "mqlocal " + mqlocal + " outlived its JVM");
            assertEquals(1, queues.count(QUEUE), "the message was taken by an orphaned mqlocal");
            if (signal.equals("SIGTERM")) {
                assertEquals(ENDED_FIRST + "\n", rest, stderr());
            }
        } finally {
            jvm.destroyForcibly();
        }
    }

    private interface Read<T> {
        T read() throws IOException;
    }

    /** What {@code read} gives, failing the test should it hang. */
    private static <T> T within(Read<T> read) throws Exception {
        FutureTask<T> task = new FutureTask<>(read::read);
        Thread thread = new Thread(task, "receiver output");
        thread.setDaemon(true);
        thread.start();
        return task.get(120, TimeUnit.SECONDS);
    }

    private String stderr() throws IOException {
        return new String(Files.readAllBytes(store.resolve("receiver.stderr")), StandardCharsets.UTF_8);
    }

    private static void pause() {
        try {
            Thread.sleep(10);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new IllegalStateException(e);
        }
    }

    /** The fields of /proc/PID/stat after the command's name, or null when there is no such process. */
    private static String[] stat(Path process) {
        try {
            String stat = new String(Files.readAllBytes(process.resolve("stat")), StandardCharsets.US_ASCII);
            int nameEnd = stat.lastIndexOf(')');
            String name = stat.substring(stat.indexOf('(') + 1, nameEnd);
            String[] rest = stat.substring(nameEnd + 2).split(" ");
            String[] fields = new String[rest.length + 1];
            fields[0] = name;
            System.arraycopy(rest, 0, fields, 1, rest.length);
            return fields;
        } catch (NoSuchFileException gone) {
            return null;
        } catch (IOException e) {
            return null;
        }
    }

    /** Whether the process runs: it is there and not a zombie, which runs nothing more. */
    static boolean isRunning(String pid) {
        String[] fields = stat(Paths.get("/proc", pid));
        return fields != null && !fields[1].equals("Z");
    }

    /** The running mqlocal processes whose parent is {@code parent}. */
    static List<String> mqlocalChildren(String parent) {
        List<String> children = new ArrayList<>();
        try (DirectoryStream<Path> processes = Files.newDirectoryStream(Paths.get("/proc"), "[0-9]*")) {
            for (Path process : processes) {
                String[] fields = stat(process);
                if (fields != null && fields[0].equals("mqlocal") && fields[2].equals(parent)
                        && !fields[1].equals("Z")) {
                    children.add(process.getFileName().toString());
                }
            }
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
        return children;
    }
}
