package quenlat.com.tabrek;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.platform.engine.discovery.DiscoverySelectors.selectClass;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import org.junit.platform.launcher.core.LauncherDiscoveryRequestBuilder;
import org.junit.platform.launcher.core.LauncherFactory;
import org.junit.platform.launcher.listeners.SummaryGeneratingListener;
import org.junit.platform.launcher.listeners.TestExecutionSummary;
import quenlat.com.tabrek.junit.TestQueue;
import quenlat.com.tabrek.local.LocalQueues;

/**
 * @TestQueue: a queue of its own for each annotated field and parameter,
 * gone after the test whatever its outcome, and never one in the user's own
 * store. The fixtures run under a launcher of their own.
 */
class TestQueueExtensionTest {

    @TempDir
    Path scratch;

    /** The queues the fixture's tests were given, with what each saw of its queue. */
    static final Map<String, String> GIVEN = Collections.synchronizedMap(new LinkedHashMap<>());

    /** Tests that record their queues: one passes, one fails, one deletes its queue itself. */
    static final class Fixture {
        @TestQueue
        String field;

        @TestQueue("named")
        String named;

        String seenInBeforeEach;

        @BeforeEach
        void before() {
            seenInBeforeEach = field;
        }

        private void record(String test, String queue) {
            LocalQueues queues = new LocalQueues();
            queues.send(queue, LocalQueues.Message.text("left behind"));
            GIVEN.put(queue, test + ": " + queues.count(queue) + " message, set before @BeforeEach: "
                    + (seenInBeforeEach != null));
        }

        @Test
        void passes(@TestQueue String parameter) {
            record("passes", field);
            record("passes", named);
            record("passes", parameter);
        }

        @Test
        void fails() {
            record("fails", field);
            throw new AssertionError("the fixture's failure");
        }

        @Test
        void deletesItsQueue() {
            record("deletesItsQueue", field);
            new LocalQueues().delete(field);
        }
    }

    /** Misuse: the annotation on what cannot hold a format name. */
    static final class WrongType {
        @TestQueue
        int count;

        @Test
        void test() {
        }
    }

    private static TestExecutionSummary launch(Class<?> fixture) {
        SummaryGeneratingListener listener = new SummaryGeneratingListener();
        LauncherFactory.create().execute(
                LauncherDiscoveryRequestBuilder.request().selectors(selectClass(fixture)).build(), listener);
        return listener.getSummary();
    }

    @Test
    void eachFieldAndParameterGetsAQueueOfItsOwnThatIsGoneAfterItsTest() {
        GIVEN.clear();
        LocalQueues queues = new LocalQueues();
        Set<String> before = queues.list().stream().map(q -> q.formatName()).collect(Collectors.toSet());

        TestExecutionSummary summary = launch(Fixture.class);

        assertEquals(3, summary.getTestsStartedCount());
        assertEquals(1, summary.getTestsFailedCount(), "only the fixture's own failure");
        assertEquals("the fixture's failure", summary.getFailures().get(0).getException().getMessage());
        assertEquals(5, GIVEN.size(), "queues shared between fields, parameters or tests: " + GIVEN);
        for (Map.Entry<String, String> given : GIVEN.entrySet()) {
            assertTrue(given.getValue().endsWith(": 1 message, set before @BeforeEach: true"),
                    given.getKey() + " " + given.getValue());
            assertTrue(given.getKey().startsWith("DIRECT=OS:.\\private$\\"), given.getKey());
        }
        assertTrue(GIVEN.keySet().stream().anyMatch(q -> q.startsWith("DIRECT=OS:.\\private$\\named-")),
                GIVEN.keySet().toString());
        assertTrue(GIVEN.keySet().stream().anyMatch(q -> q.startsWith("DIRECT=OS:.\\private$\\fails-")),
                GIVEN.keySet().toString());
        Set<String> after = queues.list().stream().map(q -> q.formatName()).collect(Collectors.toSet());
        assertEquals(before, after, "queues left behind");
    }

    @Test
    void theAnnotationOnAFieldThatIsNoStringFailsTheTestWithWhatToDo() {
        TestExecutionSummary summary = launch(WrongType.class);

        assertEquals(1, summary.getTestsFailedCount());
        String message = summary.getFailures().get(0).getException().getMessage();
        assertTrue(message.contains("WrongType.count") && message.contains("String instance field"), message);
    }

    /** Environments whose store is the user's own; {@code HOME} is the test's. */
    static Stream<Arguments> ownStores() {
        return Stream.of(
                Arguments.of("MQLOCAL_STORE not set", null, null, ".local/share/mqlocal"),
                Arguments.of("MQLOCAL_STORE empty", "", null, ".local/share/mqlocal"),
                Arguments.of("MQLOCAL_STORE the default", "HOME/.local/share/mqlocal", null, ".local/share/mqlocal"),
                Arguments.of("MQLOCAL_STORE the default, relative", ".local/share/mqlocal/", null,
                        ".local/share/mqlocal"),
                Arguments.of("MQLOCAL_STORE the default under XDG_DATA_HOME", "HOME/data/mqlocal", "HOME/data",
                        "data/mqlocal"));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("ownStores")
    void aJvmOnTheUsersOwnStoreIsRefusedWithTheMend(String name, String store, String dataHome, String ownStore)
            throws IOException {
        Path home = Files.createDirectory(scratch.resolve("home"));

        Child.Output out = runFixtureIn(home, store, dataHome);

        assertNotEquals(0, out.exitCode, out.stdout + out.stderr);
        assertAll(
                () -> assertTrue(out.stdout.contains("@TestQueue makes no queue here"), out.stdout),
                () -> assertTrue(out.stdout.contains("<environmentVariables><MQLOCAL_STORE>"), out.stdout),
                () -> assertTrue(out.stdout.contains("environment(\"MQLOCAL_STORE\""), out.stdout),
                () -> assertFalse(Files.exists(home.resolve(ownStore)), "the user's store was made"));
    }

    @Test
    void aJvmWithAStoreOfItsOwnRunsTheTests() throws IOException {
        Path home = Files.createDirectory(scratch.resolve("home"));

        Child.Output out = runFixtureIn(home, scratch.resolve("store").toString(), null);

        assertTrue(out.stdout.contains("3 tests successful"), out.stdout + out.stderr);
        assertFalse(Files.exists(home.resolve(".local")), "the user's store was made");
    }

    /* The fixture's tests that pass, in a JVM with this environment; "HOME" in it means the home given. */
    private static Child.Output runFixtureIn(Path home, String store, String dataHome) {
        List<String> command = new ArrayList<>();
        command.add(Build.javaExecutable());
        command.add("-Dtambro.mqlocal=" + Build.mqlocal());
        command.addAll(List.of("-jar", System.getProperty("java.class.path"),
                "--class-path", Build.junitClassPath(), "--disable-banner", "--disable-ansi-colors",
                "--details=summary",
                "--select-method=" + Fixture.class.getName() + "#passes(java.lang.String)",
                "--select-method=" + Fixture.class.getName() + "#deletesItsQueue",
                "--select-class=" + OneMore.class.getName()));
        ProcessBuilder builder = new ProcessBuilder(command).directory(home.toFile());
        Map<String, String> environment = builder.environment();
        environment.remove("MQLOCAL_STORE");
        environment.remove("XDG_DATA_HOME");
        environment.put("HOME", home.toString());
        if (store != null) {
            environment.put("MQLOCAL_STORE", store.replace("HOME", home.toString()));
        }
        if (dataHome != null) {
            environment.put("XDG_DATA_HOME", dataHome.replace("HOME", home.toString()));
        }
        return Child.Output.of(builder);
    }

    /** A third test for the JVMs above, one with a parameter only. */
    static final class OneMore {
        @Test
        void test(@TestQueue String queue) {
            assertEquals(0, new LocalQueues().count(queue));
        }
    }
}
