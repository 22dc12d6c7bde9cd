package quenlat.com.tabrek.local;

import java.io.IOException;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Pattern;

/**
 * {@code mqlocal}, the command that manages the local queue store on Linux
 * (create, send, receive, list, purge, delete, check, compact), as
 * TAMBRO.jar carries it for Linux on x86-64 beside the native libraries.
 *
 * <p>{@code java -jar TAMBRO.jar ARGS...} runs it with those arguments, its
 * standard input, output and error those of the JVM and its exit code the
 * JVM's, so that a project that has only the artifact can manage its queues:
 * {@code java -jar tambro-0.1.0.jar create 'private$\orders'}.
 *
 * <p>It is extracted into the same per-user cache as the libraries, under
 * the same checks (see the class comment of {@code MsmqJniReceiver}):
 * {@code -Dtambro.native.cache=DIR} names the cache directory and
 * {@code -Dtambro.native.debug=true} prints each step on standard error.
 * Like every program of the local runtime it uses the store that
 * {@code MQLOCAL_STORE} names, else the user's default store.
 */
public final class Mqlocal {

    /** The exit code when there is no mqlocal to run, as a shell's for a command it cannot find. */
    static final int NOT_AVAILABLE = 127;

    private Mqlocal() {
    }

    /**
     * The mqlocal executable for this JVM, extracted into the cache when it
     * is not there yet or does not match the jar's copy, and checked against
     * its checksum before it is returned. Run it with a
     * {@link ProcessBuilder}; it takes the arguments that {@code mqlocal
     * --help} lists.
     *
     * @return the absolute path of the checked executable
     * @throws UnsupportedOperationException on a platform without the local
     *     runtime (every one but Linux on x86-64: on Windows the queues are
     *     MSMQ's own), or when this jar carries no mqlocal
     * @throws IOException when it cannot be extracted or checked: the cache
     *     directory cannot be made or is not safe, or the file does not
     *     match its checksum
     */
    public static Path executable() throws IOException {
        try {
            Method mqlocal = Class.forName("quenlat.com.tabrek.JarNatives", true, Mqlocal.class.getClassLoader())
                    .getDeclaredMethod("mqlocal");
            mqlocal.setAccessible(true);
            return (Path) mqlocal.invoke(null);
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            if (cause instanceof IOException) {
                throw (IOException) cause;
            }
            if (cause instanceof RuntimeException) {
                throw (RuntimeException) cause;
            }
            if (cause instanceof Error) {
                throw (Error) cause;
            }
            throw new IllegalStateException(cause);
        } catch (ReflectiveOperationException | SecurityException e) {
            // Both classes are in TAMBRO.jar: only a jar put together by hand gets here.
            throw new IllegalStateException("TAMBRO.jar's natives cannot be reached: " + e, e);
        }
    }

    /**
     * Runs mqlocal with {@code args} and exits with its exit code; when there
     * is none to run, says why on standard error and exits with 127.
     *
     * @param args mqlocal's arguments, such as {@code create private$\orders}
     */
    public static void main(String[] args) {
        System.exit(run(args));
    }

    /** Runs mqlocal with {@code args} and returns its exit code, or 127 when there is none to run. */
    static int run(String[] args) {
        List<String> command = new ArrayList<>();
        try {
            command.add(executable().toString());
        } catch (UnsupportedOperationException | IOException e) {
            System.err.println("mqlocal: " + e.getMessage());
            return NOT_AVAILABLE;
        }
        command.addAll(Arrays.asList(args));
        Started started;
        try {
            started = start(new ProcessBuilder(command).inheritIO());
        } catch (IOException e) {
            System.err.println("mqlocal: cannot run " + command.get(0) + ": " + e.getMessage());
            return NOT_AVAILABLE;
        }
        boolean interrupted = false;
        try (Started running = started) {
            while (true) {
                try {
                    return running.process.waitFor();
                } catch (InterruptedException e) {
                    // The JVM exits with mqlocal's code: wait for it whatever happens.
                    interrupted = true;
                }
            }
        } finally {
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }

    /** How many times a start that finds mqlocal busy is tried again; the pauses come to under half a second. */
    static final int BUSY_RETRIES = 10;
    /** The longest pause between two tries, in milliseconds; the first is 1 ms and each doubles. */
    private static final long MAX_BUSY_PAUSE_MS = 100;
    private static final Pattern BUSY = Pattern.compile("\\berror(=|: )26\\b");
    /** The variable that has mqlocal end with the JVM, holding the JVM's process id. */
    private static final String PARENT_DEATH_VARIABLE = "MQLOCAL_PARENT_DEATH_SIGNAL";
    /** This JVM's process id, for the variable; empty where there is no /proc. */
    private static final String JVM_PID = jvmPid();

    /** The wait before another try of a start; the tests put their own in. */
    interface Pause {
        void before(int retry) throws InterruptedException;
    }

    /**
     * A running mqlocal that the JVM destroys forcibly should it exit first
     * (SIGTERM, a CI time-out): an orphaned receive would take the next
     * message and nobody would read it. Close it once the process has
     * ended, or after destroying it.
     */
    static final class Started implements AutoCloseable {
        final Process process;
        private final Thread hook;

        private Started(Process process) {
            this.process = process;
            this.hook = new Thread(process::destroyForcibly, "mqlocal ends with the JVM");
            try {
                Runtime.getRuntime().addShutdownHook(hook);
            } catch (IllegalStateException exiting) {
                process.destroyForcibly();
                throw exiting;
            }
        }

        @Override
        public void close() {
            try {
                Runtime.getRuntime().removeShutdownHook(hook);
            } catch (IllegalStateException exiting) {
                // The hook runs or has run: it destroys a process that has ended, which does nothing.
            }
        }
    }

    /**
     * Starts mqlocal, telling it to end when this JVM does (the JVM's own
     * hook cannot run on SIGKILL), and keeps it from outliving the JVM.
     * mqlocal is signalled when the thread that started it ends, too: both
     * callers wait for it in that thread.
     * ETXTBSY (error=26) is tried again for a while: a child forked
     * meanwhile by another thread or JVM of this user may hold a copy of
     * the executable open for writing until it runs its own program.
     */
    static Started start(ProcessBuilder builder) throws IOException {
        return start(builder, retry -> Thread.sleep(Math.min(1L << retry, MAX_BUSY_PAUSE_MS)));
    }

    static Started start(ProcessBuilder builder, Pause pause) throws IOException {
        if (!JVM_PID.isEmpty()) {
            builder.environment().put(PARENT_DEATH_VARIABLE, JVM_PID);
        }
        for (int retry = 0; ; retry++) {
            Process process;
            try {
                process = builder.start();
            } catch (IOException e) {
                if (retry == BUSY_RETRIES || !isBusy(e)) {
                    throw e;
                }
                try {
                    pause.before(retry);
                } catch (InterruptedException interrupted) {
                    Thread.currentThread().interrupt();
                    throw e;
                }
                continue;
            }
            return new Started(process);
        }
    }

    /** Whether the start failed with ETXTBSY, which JDKs give as "error=26," or as "error: 26 (". */
    private static boolean isBusy(IOException e) {
        for (Throwable t = e; t != null; t = t.getCause()) {
            if (t.getMessage() != null && BUSY.matcher(t.getMessage()).find()) {
                return true;
            }
        }
        return false;
    }

    private static String jvmPid() {
        try {
            String pid = Paths.get("/proc/self").toRealPath().getFileName().toString();
            return pid.matches("[1-9][0-9]*") ? pid : "";
        } catch (IOException | RuntimeException e) {
            return "";
        }
    }
}
