package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.concurrent.TimeUnit;

/**
 * Runs ReceiverDriver in a child JVM with -Xcheck:jni, and holds what it
 * printed and returned. The child uses the test JVM's queue store, where
 * {@code @TestQueue} makes the queues, unless a test gives it one of its own.
 */
final class Child {

    /** The queue that receiveMessage() reads. */
    static final String DEFAULT_QUEUE = "DIRECT=OS:.\\private$\\myQueue";

    /** A child that takes longer than this is taken to hang. */
    private static final long HANG_SECONDS = 120;

    final String stdout;
    final String stderr;
    /** The driver's result lines, one per step. */
    final List<String> lines;

    private Child(String stdout, String stderr, List<String> lines) {
        this.stdout = stdout;
        this.stderr = stderr;
        this.lines = lines;
    }

    /** The result of step {@code i}. */
    Result result(int i) {
        return new Result(lines.get(i));
    }

    /** One call's outcome: null, an int or a string, and how long it took. */
    static final class Result {
        final String kind;
        final String value;
        final long millis;

        Result(String line) {
            String[] f = line.split(" ");
            kind = f[0];
            value = kind.equals("null") ? null : f[1];
            millis = Long.parseLong(f[f.length - 1]);
        }

        String string() {
            assertEquals("str", kind, "expected a string result, got " + kind);
            return ReceiverDriver.decode("=" + value);
        }

        int integer() {
            assertEquals("int", kind, "expected an int result, got " + kind);
            return Integer.parseInt(value);
        }

        boolean isNull() {
            return kind.equals("null");
        }
    }

    static String s(String value) {
        return ReceiverDriver.encode(value);
    }

    /** A string argument kept in a file, for strings too long for a command line. */
    static String inFile(Path scratch, String value) {
        Path file = scratch.resolve("argument-" + System.nanoTime());
        try {
            Files.write(file, ReceiverDriver.encode(value).getBytes(StandardCharsets.US_ASCII));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        return "@" + file;
    }

    static String recv0() {
        return "recv0";
    }

    static String recv1(String formatName) {
        return "recv1 " + s(formatName);
    }

    static String recv4(String formatName, int access, int share, int timeoutMs) {
        return "recv4 " + s(formatName) + " " + access + " " + share + " " + timeoutMs;
    }

    static String send(String body, String formatName) {
        return send(body, formatName, 0, 0, 0);
    }

    static String send(String body, String formatName, int a, int b, int c) {
        return sendEncoded(s(body), formatName, a, b, c);
    }

    /** A send whose body is already in the driver's string form (see {@link #inFile}). */
    static String sendEncoded(String encodedBody, String formatName, int a, int b, int c) {
        return "send " + encodedBody + " " + s(formatName) + " " + a + " " + b + " " + c;
    }

    static String sendLabel(String body, String formatName, String label) {
        return "sendLabel " + s(body) + " " + s(formatName) + " " + s(label) + " 0 0 0";
    }

    /** Runs the steps with the built library on java.library.path, on the test JVM's store. */
    static Child run(Path scratch, String... steps) {
        return runWithLibraryPath(scratch, Build.libraryDirectory(), steps);
    }

    /** Runs the steps as {@link #run} does, on the store in {@code store}, which is its scratch directory too. */
    static Child runInStore(Path store, String... steps) {
        return runWith(store, Build.libraryDirectory(), Collections.<String>emptyList(),
                Collections.singletonMap("MQLOCAL_STORE", store.toString()), steps);
    }

    /** Runs the steps with this java.library.path and the default options. */
    static Child runWithLibraryPath(Path scratch, String libraryPath, String... steps) {
        return runWith(scratch, libraryPath, Collections.<String>emptyList(), Collections.<String, String>emptyMap(),
                steps);
    }

    /**
     * Runs the steps with this java.library.path, the JVM options and the
     * environment given besides the default ones, and checks what every run
     * must show: a clean exit and no warning from -Xcheck:jni on either
     * stream. Natives taken out of the jar go to {@link #nativeCache} unless
     * an option names another directory.
     */
    static Child runWith(Path scratch, String libraryPath, List<String> jvmOptions,
                         Map<String, String> environment, String... steps) {
        Path resultFile = scratch.resolve("driver-results-" + System.nanoTime() + "-" + Thread.currentThread().getId());
        List<String> command = new ArrayList<>(Arrays.asList(Build.javaExecutable(), "-Xcheck:jni"));
        if (Build.javaRelease() >= 17) {
            // From JDK 24 on, a JVM warns of each library loaded without it.
            command.add("--enable-native-access=ALL-UNNAMED");
        }
        command.add("-Dtambro.native.cache=" + nativeCache(scratch));
        command.addAll(jvmOptions);
        command.addAll(Arrays.asList(
                "-Djava.library.path=" + libraryPath,
                "-cp", Build.testClassPath(),
                ReceiverDriver.class.getName(), resultFile.toString()));
        command.addAll(Arrays.asList(steps));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().putAll(environment);
        // An empty entry of java.library.path means the working directory.
        builder.directory(scratch.toFile());
        Output output = Output.of(builder);
        assertEquals(0, output.exitCode, "child JVM failed; stderr:\n" + output.stderr + "\nstdout:\n" + output.stdout);
        assertFalse(output.stdout.contains("WARNING"), "warning on stdout:\n" + output.stdout);
        assertFalse(output.stderr.contains("WARNING"), "warning on stderr:\n" + output.stderr);
        try {
            return new Child(output.stdout, output.stderr, Files.readAllLines(resultFile, StandardCharsets.US_ASCII));
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The directory a child extracts the jar's natives into unless told otherwise. */
    static Path nativeCache(Path scratch) {
        return scratch.resolve("native-cache");
    }

    /** What a child process printed, read as bytes (stdout as ISO-8859-1, one char per byte). */
    static final class Output {
        final String stdout;
        final String stderr;
        final int exitCode;

        private Output(String stdout, String stderr, int exitCode) {
            this.stdout = stdout;
            this.stderr = stderr;
            this.exitCode = exitCode;
        }

        /** Starts the process with empty input and waits for it, failing the test if it hangs. */
        static Output of(ProcessBuilder builder) {
            return of(builder, new byte[0]);
        }

        /** Starts the process with {@code input} on its standard input and waits for it, failing the test if it hangs. */
        static Output of(ProcessBuilder builder, byte[] input) {
            try {
                Process process = builder.start();
                try (java.io.OutputStream in = process.getOutputStream()) {
                    in.write(input);
                }
                FutureTask<byte[]> out = drain(process.getInputStream());
                FutureTask<byte[]> err = drain(process.getErrorStream());
                boolean finished = process.waitFor(HANG_SECONDS, TimeUnit.SECONDS);
                if (!finished) {
                    process.destroyForcibly();
                }
                assertTrue(finished, builder.command().get(0) + " did not finish within " + HANG_SECONDS + " s");
                return new Output(new String(out.get(), StandardCharsets.ISO_8859_1),
                        new String(err.get(), StandardCharsets.UTF_8), process.exitValue());
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                throw new IllegalStateException(e);
            } catch (ExecutionException e) {
                throw new IllegalStateException(e.getCause());
            }
        }

        private static FutureTask<byte[]> drain(InputStream stream) {
            FutureTask<byte[]> task = new FutureTask<>(() -> {
                try (InputStream in = stream) {
                    ByteArrayOutputStream bytes = new ByteArrayOutputStream();
                    byte[] chunk = new byte[65536];
                    for (int n; (n = in.read(chunk)) > 0; ) {
                        bytes.write(chunk, 0, n);
                    }
                    return bytes.toByteArray();
                }
            });
            Thread thread = new Thread(task, "drain");
            thread.setDaemon(true);
            thread.start();
            return task;
        }
    }
}
