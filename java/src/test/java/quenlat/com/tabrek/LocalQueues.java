package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertEquals;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/** Drives the local runtime's CLI, mqlocal, on one queue store. */
final class LocalQueues {

    static final String DEFAULT_PATH = "private$\\myQueue";
    static final String DEFAULT_FORMAT_NAME = "DIRECT=OS:.\\private$\\myQueue";

    private final Path store;
    private int fileCount;

    LocalQueues(Path store) {
        this.store = store;
    }

    static String formatName(String path) {
        return "DIRECT=OS:.\\" + path;
    }

    /** Creates the private queue {@code private$\name} and returns its format name. */
    String create(String name) {
        run("create", "private$\\" + name);
        return formatName("private$\\" + name);
    }

    void sendText(String formatName, String text) {
        run("send", formatName, "--text", text);
    }

    void sendUtf16(String formatName, String text) {
        run("send", formatName, "--utf16", text);
    }

    void sendBytes(String formatName, byte[] body) {
        Path file = store.resolve("body-" + (fileCount++));
        try {
            Files.write(file, body);
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
        run("send", formatName, "--file", file.toString());
    }

    /** A message as mqlocal shows it. */
    static final class Message {
        final String label;
        final int size;
        final String delivery;
        final byte[] body;

        Message(String label, int size, String delivery, byte[] body) {
            this.label = label;
            this.size = size;
            this.delivery = delivery;
            this.body = body;
        }
    }

    /** Takes the next message off the queue, or returns null when none arrives in time. */
    Message receive(String formatName, int timeoutMs) {
        Child.Output out = start("receive", formatName, "--timeout", Integer.toString(timeoutMs), "--hex");
        if (out.exitCode != 0) {
            return null;
        }
        String text = new String(out.stdout.getBytes(java.nio.charset.StandardCharsets.ISO_8859_1),
                java.nio.charset.StandardCharsets.UTF_8);
        int bodyAt = text.indexOf("body:");
        if (bodyAt < 0) {
            throw new IllegalStateException("mqlocal receive printed no body: " + text);
        }
        String label = null;
        String delivery = null;
        int size = -1;
        for (String line : text.substring(0, bodyAt).split("\n")) {
            if (line.startsWith("label: ")) {
                label = line.substring("label: ".length());
            } else if (line.startsWith("size: ")) {
                size = Integer.parseInt(line.substring("size: ".length()).trim());
            } else if (line.startsWith("delivery: ")) {
                delivery = line.substring("delivery: ".length()).trim();
            }
        }
        ByteArrayOutputStream body = new ByteArrayOutputStream();
        for (String pair : text.substring(bodyAt + "body:".length()).trim().split("\\s+")) {
            if (!pair.isEmpty()) {
                body.write(Integer.parseInt(pair, 16));
            }
        }
        return new Message(label, size, delivery, body.toByteArray());
    }

    /** Runs one mqlocal command and fails the test if it fails. */
    String run(String... args) {
        Child.Output out = start(args);
        assertEquals(0, out.exitCode, "mqlocal " + String.join(" ", args) + " failed:\n" + out.stderr);
        return out.stdout;
    }

    private Child.Output start(String... args) {
        List<String> command = new ArrayList<>();
        command.add(Build.mqlocal());
        command.addAll(Arrays.asList(args));
        ProcessBuilder builder = new ProcessBuilder(command);
        builder.environment().put("MQLOCAL_STORE", store.toString());
        return Child.Output.of(builder);
    }
}
