package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Proxy;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.Callable;
import java.util.concurrent.CyclicBarrier;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import quenlat.com.tabrek.local.LocalQueues;
import quenlat.com.tabrek.local.Mqlocal;

/**
 * The mqlocal that TAMBRO.jar carries: run by {@code java -jar TAMBRO.jar},
 * and handed to other code by {@link Mqlocal#executable()}, extracted and
 * checked like the libraries.
 */
class MqlocalTest {

    @TempDir
    Path store;

    /** {@code java -jar TAMBRO.jar ARGS} with {@code input} on its standard input, on the test's store and cache. */
    private Child.Output javaDashJar(String input, List<String> jvmOptions, String... args) {
        List<String> command = new ArrayList<>(Arrays.asList(Build.javaExecutable(),
                "-Dtambro.native.cache=" + Child.nativeCache(store)));
        command.addAll(jvmOptions);
        command.addAll(Arrays.asList("-jar", Build.jar()));
        command.addAll(Arrays.asList(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("MQLOCAL_STORE", store.resolve("queues").toString());
        return Child.Output.of(builder, input.getBytes(StandardCharsets.UTF_8));
    }

    @Test
    void javaDashJarRunsMqlocalWithItsArgumentsStreamsAndExitCode() {
        String queue = "DIRECT=OS:.\\private$\\orders";
        Object[][] runs = {
                // standard input, arguments, exit code, standard output, words on standard error
                {"", new String[] {"create", "private$\\orders"}, 0, "created private$\\orders\n", ""},
                {"from standard input", new String[] {"send", queue}, 0, "", ""},
                {"", new String[] {"receive", queue, "--raw", "--timeout", "0"}, 0, "from standard input", ""},
                {"", new String[] {"receive", queue, "--timeout", "0"}, 1, "", "MQ_ERROR_IO_TIMEOUT"},
                {"", new String[] {"create"}, 2, "", "create"},
        };
        for (Object[] run : runs) {
            String[] args = (String[]) run[1];
            Child.Output output = javaDashJar((String) run[0], new ArrayList<>(), args);
            assertAll(String.join(" ", args),
                    () -> assertEquals(run[2], output.exitCode, output.stderr),
                    () -> assertEquals(run[3], output.stdout),
                    () -> assertTrue(output.stderr.contains((String) run[4]), output.stderr));
        }
    }

    @Test
    void onAPlatformWithoutTheRuntimeJavaDashJarSaysSoAndFails() {
        String[][] jvms = {
                // os.name, os.arch, what the message adds
                {"Linux", "aarch64", ""},
                {"Windows 10", "amd64", "; on Windows the queues are MSMQ's own: manage them with MSMQ's tools"},
        };
        for (String[] jvm : jvms) {
            Child.Output output = javaDashJar("", Arrays.asList("-Dos.name=" + jvm[0], "-Dos.arch=" + jvm[1]), "list");
            assertAll(jvm[0] + ", " + jvm[1],
                    () -> assertEquals(127, output.exitCode),
                    () -> assertEquals("", output.stdout),
                    () -> assertEquals("mqlocal: mqlocal and the local queue runtime are built for Linux on x86-64"
                            + " only, and this JVM is os.name=" + jvm[0] + ", os.arch=" + jvm[1] + jvm[2]
                            + System.lineSeparator(), output.stderr),
                    () -> assertFalse(Files.exists(Child.nativeCache(store)), "the cache was made"));
        }
    }

    /** Runs {@code body} with the system properties given set, and then as they were. */
    private static <T> T withProperties(String[][] properties, Callable<T> body) throws Exception {
        String[] before = new String[properties.length];
        for (int i = 0; i < properties.length; i++) {
            before[i] = System.setProperty(properties[i][0], properties[i][1]);
        }
        try {
            return body.call();
        } finally {
            for (int i = 0; i < properties.length; i++) {
                if (before[i] == null) {
                    System.clearProperty(properties[i][0]);
                } else {
                    System.setProperty(properties[i][0], before[i]);
                }
            }
        }
    }

    private Path executableIn(Path cache) throws Exception {
        return withProperties(new String[][] {{NativeLibrary.CACHE_PROPERTY, cache.toString()}}, Mqlocal::executable);
    }

    private static byte[] jarsMqlocal() throws IOException {
        return JarNativesTest.resource("mqlocal");
    }

    @Test
    void theExecutableIsTheJarsCopyInThePrivateCacheAndRuns() throws Exception {
        Path cache = store.resolve("cache");
        Path program = executableIn(cache);

        assertAll(
                () -> assertEquals(cache, program.getParent().getParent()),
                () -> assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(program))),
                () -> assertArrayEquals(jarsMqlocal(), Files.readAllBytes(program)));
        Child.Output help = Child.Output.of(new ProcessBuilder(program.toString(), "--help"));
        assertEquals(0, help.exitCode, help.stderr);
        assertTrue(help.stdout.contains("create"), help.stdout);
    }

    @Test
    void aDamagedOrLinkedCachedExecutableIsReplaced() throws Exception {
        Path cache = store.resolve("cache");
        Path program = executableIn(cache);
        // Right bytes, executable: only not following the link tells it apart.
        Path outside = Files.write(store.resolve("look-alike"), jarsMqlocal());
        Files.setPosixFilePermissions(outside, PosixFilePermissions.fromString("rwx------"));
        String[] damages = {"other bytes", "a link to a copy outside the cache", "not executable"};
        for (String damage : damages) {
            Files.delete(program);
            if (damage.equals("other bytes")) {
                Files.write(program, "#!/bin/sh\necho planted\n".getBytes(StandardCharsets.US_ASCII));
            } else if (damage.startsWith("a link")) {
                Files.createSymbolicLink(program, outside);
            } else {
                Files.write(program, jarsMqlocal());
            }

            assertEquals(program, executableIn(cache), damage);

            assertAll(damage,
                    () -> assertFalse(Files.isSymbolicLink(program), "the link was kept"),
                    () -> assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(program))),
                    () -> assertArrayEquals(jarsMqlocal(), Files.readAllBytes(program)));
        }
        assertTrue(Files.isRegularFile(outside), "the link's target was touched");
    }

    /**
     * Lists the store in its first argument from 16 threads at once, each
     * round on a new cache under the second, and says how it went: one
     * round in several failed while the threads' extractions overlapped.
     */
    public static final class FirstUse {
        static final int THREADS = 16;
        static final int ROUNDS = 20;

        public static void main(String[] args) throws Exception {
            List<String> failures = Collections.synchronizedList(new ArrayList<>());
            for (int round = 0; round < ROUNDS; round++) {
                System.setProperty(NativeLibrary.CACHE_PROPERTY, Paths.get(args[1], "round-" + round).toString());
                CyclicBarrier start = new CyclicBarrier(THREADS);
                List<Thread> users = new ArrayList<>();
                for (int i = 0; i < THREADS; i++) {
                    Thread user = new Thread(() -> {
                        try {
                            start.await();
                            new LocalQueues(Paths.get(args[0])).list();
                        } catch (Exception e) {
                            failures.add(e.toString());
                        }
                    });
                    user.start();
                    users.add(user);
                }
                for (Thread user : users) {
                    user.join();
                }
            }
            System.out.println((THREADS * ROUNDS - failures.size()) + " of " + THREADS * ROUNDS + " succeeded");
            failures.forEach(System.out::println);
        }
    }

    @Test
    void threadsThatFirstUseTheCacheAtOnceAllRunMqlocalWhichOneOfThemExtracted() {
        ProcessBuilder builder = new ProcessBuilder(Build.javaExecutable(), "-D" + NativeLibrary.DEBUG_PROPERTY
                + "=true", "-cp", Build.testClassPath(), FirstUse.class.getName(), store.resolve("queues").toString(),
                Child.nativeCache(store).toString());
        Child.Output output = Child.Output.of(builder);

        assertEquals(0, output.exitCode, output.stderr);
        int all = FirstUse.THREADS * FirstUse.ROUNDS;
        assertEquals(all + " of " + all + " succeeded\n", output.stdout);
        long extractions = Arrays.stream(output.stderr.split("\n"))
                .filter(line -> line.startsWith("TAMBRO loader: extracted ") && line.endsWith("/mqlocal")).count();
        assertEquals(FirstUse.ROUNDS, extractions, "one extraction a round, the others waiting for it");
    }

    /**
     * Starts a copy of mqlocal through Mqlocal's own start while this test
     * holds the copy open for writing, closing it after {@code pausesBusy}
     * pauses (never when negative); returns the pauses taken and the exit
     * code, or what the start threw.
     */
    private String startWhileBusy(int pausesBusy) throws Exception {
        Path copy = store.resolve("mqlocal-copy");
        Files.copy(Paths.get(Build.mqlocal()), copy, StandardCopyOption.REPLACE_EXISTING);
        Class<?> pauseType = Class.forName(Mqlocal.class.getName() + "$Pause");
        Method start = Mqlocal.class.getDeclaredMethod("start", ProcessBuilder.class, pauseType);
        start.setAccessible(true);
        FileChannel writer = FileChannel.open(copy, StandardOpenOption.WRITE);
        try {
            int[] pauses = {0};
            Object pause = Proxy.newProxyInstance(pauseType.getClassLoader(), new Class<?>[] {pauseType}, (p, m, a) -> {
                if (++pauses[0] == pausesBusy) {
                    writer.close();
                }
                return null;
            });
            Object started;
            try {
                started = start.invoke(null, new ProcessBuilder(copy.toString(), "help"), pause);
            } catch (InvocationTargetException e) {
                return pauses[0] + " pauses, " + e.getCause();
            }
            Field processField = started.getClass().getDeclaredField("process");
            processField.setAccessible(true);
            Process process = (Process) processField.get(started);
            int exitCode = process.waitFor();
            ((AutoCloseable) started).close();
            return pauses[0] + " pauses, exit code " + exitCode;
        } finally {
            writer.close();
        }
    }

    @Test
    void aStartThatFindsTheExecutableOpenForWritingTriesAgainForAWhile() throws Exception {
        assertEquals("1 pauses, exit code 0", startWhileBusy(1));
        assertEquals("3 pauses, exit code 0", startWhileBusy(3));
        String gaveUp = startWhileBusy(-1);
        assertTrue(gaveUp.startsWith("10 pauses, java.io.IOException: Cannot run program"), gaveUp);
        assertTrue(gaveUp.contains("error=26") || gaveUp.contains("error: 26"), gaveUp);
    }

    @Test
    void theCheckedExecutableIsUsedAgainUntilItChanges() throws Exception {
        Path cache = store.resolve("cache");
        PrintStream err = System.err;
        ByteArrayOutputStream steps = new ByteArrayOutputStream();
        Path program;
        System.setErr(new PrintStream(steps, true, "UTF-8"));
        try {
            program = withProperties(new String[][] {{NativeLibrary.DEBUG_PROPERTY, "true"}}, () -> {
                Path first = executableIn(cache);
                executableIn(cache);
                Files.setLastModifiedTime(first, FileTime.fromMillis(0));
                return executableIn(cache);
            });
        } finally {
            System.setErr(err);
        }

        long checks = Arrays.stream(steps.toString("UTF-8").split("\n"))
                .filter(line -> line.equals("TAMBRO loader: checked " + program)).count();
        assertEquals(2, checks, "checked on the first call and after the change only:\n" + steps);
    }

    @Test
    void executableSaysWhyThereIsNone() throws Exception {
        UnsupportedOperationException elsewhere = assertThrows(UnsupportedOperationException.class,
                () -> withProperties(new String[][] {{"os.arch", "aarch64"}}, Mqlocal::executable));
        assertTrue(elsewhere.getMessage().contains("built for Linux on x86-64 only"), elsewhere.getMessage());

        Path file = Files.createFile(store.resolve("a-file"));
        IOException unusable = assertThrows(IOException.class, () -> executableIn(file.resolve("cache")));
        assertTrue(unusable.getMessage().startsWith("cannot extract mqlocal from TAMBRO.jar: cannot create the"
                + " cache directory " + file.resolve("cache")), unusable.getMessage());
    }
}
