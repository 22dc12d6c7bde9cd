package quenlat.com.tabrek.local;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.UncheckedIOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Objects;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.FutureTask;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The queues of the local queue store on Linux, for programs and tests:
 * creates, deletes, purges, lists and counts queues, and sends, peeks and
 * receives messages with all their properties.
 *
 * <p>Each call runs the local runtime's tool, {@code mqlocal}, once, on the
 * store that {@code MQLOCAL_STORE} names for this process (else the user's
 * default, {@code ${XDG_DATA_HOME:-$HOME/.local/share}/mqlocal}), or on the
 * store given to {@link #LocalQueues(Path)}. The store is shared with every
 * other process that uses it, {@code MsmqJniReceiver} among them, so a
 * message sent here is received there and the other way round.
 *
 * <p>A queue is named either by its path, such as {@code private$\orders},
 * or by its direct format name, such as {@code DIRECT=OS:.\private$\orders};
 * every method takes both. A failure throws {@link LocalQueueException}
 * with mqlocal's message and the MSMQ status it names; a receive or peek
 * that finds no message in time returns null instead.
 *
 * <p>Instances hold no queue and no process between calls and may be
 * shared between threads.
 */
public final class LocalQueues {

    /** The time-out of a receive or peek that waits for a message however long it takes. */
    public static final long INFINITE = -1;

    /** The priority of a message sent without one, as MSMQ's. */
    public static final int DEFAULT_PRIORITY = 3;

    /** The highest priority; 0 is the lowest. */
    public static final int MAX_PRIORITY = 7;

    private static final String TIMEOUT_STATUS = "MQ_ERROR_IO_TIMEOUT";
    /** A status as mqlocal names it: its name and, in parentheses, its value. */
    private static final Pattern STATUS = Pattern.compile("\\b(MQ_[A-Z0-9_]+) \\(0x[0-9A-F]{8}\\)");
    private static final Pattern DIRECT_PREFIX = Pattern.compile("(?i)DIRECT=(?:OS|TCP):");
    private static final Pattern PURGED = Pattern.compile("purged (\\d+) messages");

    private final Path executable;
    private final Path store;

    /**
     * The queues of this process's store: {@code MQLOCAL_STORE}, else the
     * user's default store.
     *
     * @throws UnsupportedOperationException on a platform without the local
     *     runtime (anything but Linux on x86-64; on Windows the queues are MSMQ's)
     * @throws LocalQueueException when mqlocal cannot be had
     */
    public LocalQueues() {
        this(null);
    }

    /**
     * The queues of the store in {@code store}, whatever {@code MQLOCAL_STORE}
     * says; the directory is made when it is absent.
     *
     * @param store the store's directory, or null for this process's store
     * @throws UnsupportedOperationException on a platform without the local runtime
     * @throws LocalQueueException when mqlocal cannot be had
     */
    public LocalQueues(Path store) {
        try {
            this.executable = Mqlocal.executable();
        } catch (IOException e) {
            throw new LocalQueueException("mqlocal cannot be run: " + e.getMessage(), e);
        }
        this.store = store == null ? null : store.toAbsolutePath();
    }

    /**
     * The direct format name of a queue of this computer.
     *
     * @param queue a queue path such as {@code private$\orders}, or already a format name
     * @return for instance {@code DIRECT=OS:.\private$\orders} ({@code DIRECT=OS:host\private$\orders}
     *     for {@code host\private$\orders}); a format name unchanged
     */
    public static String formatName(String queue) {
        Objects.requireNonNull(queue, "queue");
        if (queue.indexOf('=') >= 0) {
            return queue;
        }
        return withoutComputer(queue).equals(queue) ? "DIRECT=OS:.\\" + queue : "DIRECT=OS:" + queue;
    }

    /**
     * The path of a queue, as the store knows it.
     *
     * @param queue a direct format name such as {@code DIRECT=OS:.\private$\orders}, or already a path
     * @return for instance {@code .\private$\orders}; a path unchanged
     */
    static String path(String queue) {
        Objects.requireNonNull(queue, "queue");
        Matcher direct = DIRECT_PREFIX.matcher(queue);
        return direct.lookingAt() ? queue.substring(direct.end()) : queue;
    }

    /**
     * Creates the queue unless it exists already.
     *
     * @param queue the queue's path or format name
     * @return the queue's format name, for the sends and receives of {@code MsmqJniReceiver}
     * @throws LocalQueueException when the name is not valid or the store cannot be used
     */
    public String create(String queue) {
        run(null, "create", pathArgument(queue), "--if-absent");
        return formatName(queue);
    }

    /**
     * Deletes the queue and every message on it.
     *
     * @param queue the queue's path or format name
     * @throws LocalQueueException when there is no such queue ({@code MQ_ERROR_QUEUE_NOT_FOUND}) or it fails
     */
    public void delete(String queue) {
        run(null, "delete", pathArgument(queue));
    }

    /**
     * Removes every message from the queue.
     *
     * @param queue the queue's path or format name
     * @return how many messages were removed
     * @throws LocalQueueException when there is no such queue or it fails
     */
    public long purge(String queue) {
        String out = run(null, "purge", pathArgument(queue));
        Matcher purged = PURGED.matcher(out);
        if (!purged.find()) {
            throw new LocalQueueException("mqlocal purge printed no count: " + out, null, 0);
        }
        return Long.parseLong(purged.group(1));
    }

    /**
     * Every queue of the store, in the store's order.
     *
     * @return the queues with their message counts
     * @throws LocalQueueException when the store cannot be used
     */
    public List<QueueInfo> list() {
        // The raw form: no path or label, whatever it holds, can split or shift a field.
        String out = run(null, "list", "--raw");
        List<QueueInfo> queues = new ArrayList<>();
        // Every line ends in a line end; nothing at all is a store without queues.
        String[] lines = out.isEmpty() ? new String[0] : out.substring(0, out.length() - 1).split("\n", -1);
        for (String line : lines) {
            String[] fields = line.split("\t", -1);
            if (!out.endsWith("\n") || fields.length != 4 || !fields[1].matches("\\d+")
                    || !fields[2].matches("\\d+")) {
                throw new LocalQueueException("mqlocal list printed a line of no known form: " + line, null, 0);
            }
            queues.add(new QueueInfo(unescape(fields[0]), Long.parseLong(fields[1]), Long.parseLong(fields[2]),
                    unescape(fields[3])));
        }
        return Collections.unmodifiableList(queues);
    }

    /* A field of mqlocal's raw list: \\, \t and \n stand for a backslash, a tab and a line end. */
    private static String unescape(String field) {
        StringBuilder text = new StringBuilder(field.length());
        for (int i = 0; i < field.length(); i++) {
            char c = field.charAt(i);
            if (c == '\\' && i + 1 < field.length()) {
                char next = field.charAt(++i);
                text.append(next == 't' ? '\t' : next == 'n' ? '\n' : next);
            } else {
                text.append(c);
            }
        }
        return text.toString();
    }

    /**
     * How many messages the queue holds.
     *
     * @param queue the queue's path or format name
     * @return the number of messages on it
     * @throws LocalQueueException when there is no such queue ({@code MQ_ERROR_QUEUE_NOT_FOUND}) or it fails
     */
    public long count(String queue) {
        String wanted = withoutComputer(path(queue));
        for (QueueInfo info : list()) {
            if (info.path().equalsIgnoreCase(wanted)) {
                return info.messages();
            }
        }
        throw new LocalQueueException("mqlocal list: no queue " + queue + " in the store: MQ_ERROR_QUEUE_NOT_FOUND",
                "MQ_ERROR_QUEUE_NOT_FOUND", 1);
    }

    /**
     * Sends one message with the properties it carries.
     *
     * @param queue the queue's path or format name
     * @param message the body, label, priority and delivery to send
     * @throws LocalQueueException when the queue cannot be opened or the send fails
     */
    public void send(String queue, Message message) {
        Objects.requireNonNull(message, "message");
        List<String> args = new ArrayList<>(Arrays.asList("send", queueArgument(formatName(queue)),
                "--priority", Integer.toString(message.priority())));
        if (!message.label().isEmpty()) {
            args.add("--label");
            args.add(message.label());
        }
        if (message.delivery() == Delivery.RECOVERABLE) {
            args.add("--recoverable");
        }
        run(message.body, args.toArray(new String[0])); // the body goes through standard input
    }

    /**
     * Takes the message at the head of the queue.
     *
     * @param queue the queue's path or format name
     * @param timeoutMs how long to wait for one, in milliseconds: 0 not at all,
     *     {@link #INFINITE} however long it takes
     * @return the message, or null when none arrived in time
     * @throws LocalQueueException when the queue cannot be opened or the receive fails
     */
    public Message receive(String queue, long timeoutMs) {
        return take(queue, timeoutMs, false);
    }

    /**
     * Reads the message at the head of the queue and leaves it there.
     *
     * @param queue the queue's path or format name
     * @param timeoutMs how long to wait for one, in milliseconds: 0 not at all,
     *     {@link #INFINITE} however long it takes
     * @return the message, or null when none arrived in time
     * @throws LocalQueueException when the queue cannot be opened or the peek fails
     */
    public Message peek(String queue, long timeoutMs) {
        return take(queue, timeoutMs, true);
    }

    /* The receive and the peek: mqlocal's hex form, read from its end so that a
     * label of several lines is read whole. */
    private Message take(String queue, long timeoutMs, boolean peek) {
        if (timeoutMs < INFINITE || timeoutMs > 0xFFFFFFFFL) {
            throw new IllegalArgumentException("a time-out is 0 to 4294967295 ms or INFINITE, not " + timeoutMs);
        }
        List<String> args = new ArrayList<>(Arrays.asList("receive", queueArgument(formatName(queue)),
                "--timeout", timeoutMs == INFINITE ? "infinite" : Long.toString(timeoutMs), "--hex"));
        if (peek) {
            args.add("--peek");
        }
        String out;
        try {
            out = run(null, args.toArray(new String[0]));
        } catch (LocalQueueException e) {
            if (TIMEOUT_STATUS.equals(e.status())) {
                return null;
            }
            throw e;
        }
        int bodyAt = out.lastIndexOf("\nbody:\n");
        String[] fields = bodyAt < 0 ? new String[0] : out.substring(0, bodyAt).split("\n");
        int n = fields.length;
        if (n < 4 || !out.startsWith("label: ") || !fields[n - 3].startsWith("size: ")
                || !fields[n - 2].startsWith("priority: ") || !fields[n - 1].startsWith("delivery: ")) {
            throw new LocalQueueException("mqlocal receive printed a message of no known form: " + out, null, 0);
        }
        String label = out.substring("label: ".length(), out.lastIndexOf("\nsize: ", bodyAt));
        int priority = Integer.parseInt(fields[n - 2].substring("priority: ".length()).trim());
        Delivery delivery = fields[n - 1].trim().endsWith("recoverable") ? Delivery.RECOVERABLE : Delivery.EXPRESS;
        String hex = out.substring(bodyAt + "\nbody:\n".length()).trim();
        byte[] body = new byte[hex.isEmpty() ? 0 : (hex.length() + 1) / 3];
        for (int i = 0; i < body.length; i++) {
            body[i] = (byte) Integer.parseInt(hex.substring(3 * i, 3 * i + 2), 16);
        }
        return new Message(body, label, priority, delivery);
    }

    /* A path for the verbs that take one; mqlocal checks the computer before the first backslash. */
    private static String pathArgument(String queue) {
        return queueArgument(path(queue));
    }

    /* Refuses what mqlocal would read as an option. */
    private static String queueArgument(String queue) {
        if (queue.isEmpty() || queue.startsWith("-")) {
            throw new IllegalArgumentException("not a queue path or format name: '" + queue + "'");
        }
        return queue;
    }

    /* A path without its leading "COMPUTER\", as the store lists it. */
    private static String withoutComputer(String path) {
        int slash = path.indexOf('\\');
        boolean isPrivate = path.regionMatches(true, 0, "private$\\", 0, "private$\\".length());
        return slash > 0 && !isPrivate ? path.substring(slash + 1) : path;
    }

    /* Runs mqlocal once with the body (or nothing) on its standard input and
     * returns its standard output; a failure throws with its message. */
    private String run(byte[] input, String... args) {
        List<String> command = new ArrayList<>();
        command.add(executable.toString());
        command.addAll(Arrays.asList(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        if (store != null) {
            builder.environment().put("MQLOCAL_STORE", store.toString());
        }
        Mqlocal.Started started;
        try {
            started = Mqlocal.start(builder);
        } catch (IOException e) {
            throw new LocalQueueException("mqlocal cannot be run: " + e.getMessage(), e);
        }
        Process process = started.process;
        try {
            FutureTask<byte[]> out = drain(process.getInputStream());
            FutureTask<byte[]> err = drain(process.getErrorStream());
            try (OutputStream in = process.getOutputStream()) {
                if (input != null) {
                    in.write(input);
                }
            } catch (IOException e) {
                // mqlocal stops reading a body too large to send, and says so itself.
            }
            int exitCode = process.waitFor();
            String stdout = new String(out.get(), StandardCharsets.UTF_8);
            String stderr = new String(err.get(), StandardCharsets.UTF_8).trim();
            if (exitCode != 0) {
                Matcher status = STATUS.matcher(stderr);
                throw new LocalQueueException(stderr.isEmpty() ? "mqlocal " + args[0] + " failed with exit code "
                        + exitCode : stderr, status.find() ? status.group(1) : null, exitCode);
            }
            return stdout;
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new LocalQueueException("interrupted while mqlocal " + args[0] + " ran", e);
        } catch (ExecutionException e) {
            throw new LocalQueueException("mqlocal's output cannot be read", e.getCause());
        } finally {
            process.destroy();
            started.close();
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
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
        });
        Thread thread = new Thread(task, "mqlocal output");
        thread.setDaemon(true);
        thread.start();
        return task;
    }

    /** How a message is kept until it is received. */
    public enum Delivery {
        /** In memory; the default, as for {@code sendMessage}. */
        EXPRESS,
        /** On disk by the time the send returns, as for {@code sendMessageLabel}. */
        RECOVERABLE
    }

    /** A queue as {@link #list()} gives it. */
    public static final class QueueInfo {
        private final String path;
        private final long messages;
        private final long bytes;
        private final String label;

        QueueInfo(String path, long messages, long bytes, String label) {
            this.path = path;
            this.messages = messages;
            this.bytes = bytes;
            this.label = label;
        }

        /** @return the queue's path, such as {@code private$\orders} */
        public String path() {
            return path;
        }

        /** @return the queue's format name, such as {@code DIRECT=OS:.\private$\orders} */
        public String formatName() {
            return LocalQueues.formatName(path);
        }

        /** @return how many messages it holds */
        public long messages() {
            return messages;
        }

        /** @return the size of their bodies together, in bytes */
        public long bytes() {
            return bytes;
        }

        /** @return the queue's label, empty when it has none */
        public String label() {
            return label;
        }

        @Override
        public String toString() {
            return path + " (" + messages + " messages)";
        }
    }

    /**
     * A message: its body's bytes, label, priority and delivery. Made with
     * {@link #of(byte[])} or {@link #text(String)} and the {@code with}
     * methods, which return a changed copy; received messages carry what the
     * sender gave.
     */
    public static final class Message {
        private final byte[] body;
        private final String label;
        private final int priority;
        private final Delivery delivery;

        private Message(byte[] body, String label, int priority, Delivery delivery) {
            this.body = body;
            this.label = label;
            this.priority = priority;
            this.delivery = delivery;
        }

        /**
         * A message of these bytes, with no label, the default priority and express delivery.
         *
         * @param body the body, copied
         * @return the message
         */
        public static Message of(byte[] body) {
            return new Message(Objects.requireNonNull(body, "body").clone(), "", DEFAULT_PRIORITY, Delivery.EXPRESS);
        }

        /**
         * A message whose body is the text's UTF-8 bytes, as {@code mqlocal send --text} makes.
         * {@code MsmqJniReceiver} reads such a body as the text when it has no
         * character outside the basic plane and no U+0000.
         *
         * @param text the body's text
         * @return the message
         */
        public static Message text(String text) {
            return of(Objects.requireNonNull(text, "text").getBytes(StandardCharsets.UTF_8));
        }

        /**
         * This message with another label.
         *
         * @param label at most 249 characters, none of them U+0000; empty for none
         * @return the changed copy
         */
        public Message withLabel(String label) {
            if (Objects.requireNonNull(label, "label").indexOf('\u0000') >= 0) {
                throw new IllegalArgumentException("a label holds no U+0000");
            }
            return new Message(body, label, priority, delivery);
        }

        /**
         * This message with another priority.
         *
         * @param priority 0 (lowest) to {@link #MAX_PRIORITY}
         * @return the changed copy
         */
        public Message withPriority(int priority) {
            if (priority < 0 || priority > MAX_PRIORITY) {
                throw new IllegalArgumentException("a priority is 0 to " + MAX_PRIORITY + ", not " + priority);
            }
            return new Message(body, label, priority, delivery);
        }

        /**
         * This message with another delivery.
         *
         * @param delivery express or recoverable
         * @return the changed copy
         */
        public Message withDelivery(Delivery delivery) {
            return new Message(body, label, priority, Objects.requireNonNull(delivery, "delivery"));
        }

        /** @return a copy of the body's bytes */
        public byte[] body() {
            return body.clone();
        }

        /** @return the body read as UTF-8 */
        public String text() {
            return new String(body, StandardCharsets.UTF_8);
        }

        /** @return the label, empty when it has none */
        public String label() {
            return label;
        }

        /** @return the priority, 0 to {@link #MAX_PRIORITY} */
        public int priority() {
            return priority;
        }

        /** @return the delivery */
        public Delivery delivery() {
            return delivery;
        }

        @Override
        public String toString() {
            return body.length + " bytes, label '" + label + "', priority " + priority + ", " + delivery;
        }
    }
}
